// The multicast transmitter, heard by a receiver that joined the group on
// the task's port (inside the private network namespace of the test run).
#include "broadcast/mcast.h"
#include "support/multicast_receiver.h"
#include "support/stderr_to_file.h"

#include <gtest/gtest.h>

namespace kor::broadcast {
namespace {

using namespace std::chrono_literals;

using Receiver = test::MulticastReceiver;

// Serialises one packet and fails the test on an error instead of passing it on.
std::string Packet(PacketType type, std::string_view payload) {
    auto packet = SerializePacket(type, payload);
    EXPECT_TRUE(packet) << packet.error();
    return packet ? *packet : std::string();
}

TEST(Packet, FramesTheHeaderBigEndian) {
    // The four header bytes hold the length big-endian in the second and third places and the type
    // last: 300 is 0x012C, the media type reads 0x01 and the control type 0x00.
    const std::string media = Packet(PacketType::Media, std::string(300, 'm'));
    ASSERT_EQ(media.size(), 304u);
    EXPECT_EQ(media.substr(0, 4), std::string("\xD5\x01\x2C\x01", 4));
    EXPECT_EQ(media.substr(4), std::string(300, 'm'));
    EXPECT_EQ(Packet(PacketType::Control, ""), std::string("\xD5\x00\x00\x00", 4));
    EXPECT_EQ(Packet(PacketType::Media, std::string(65535, 'x')).substr(0, 4), std::string("\xD5\xFF\xFF\x01", 4));
    // 65535 is the largest length; 65536 needs 17 bits and is refused.
    EXPECT_FALSE(SerializePacket(PacketType::Media, std::string(65536, 'x'))) << "the length field would wrap";
}

TEST(MCastList, SendsEveryDatagramToTheGroupThroughOneSocket) {
    // Each test uses its own port so the receivers do not hear one another's datagrams.
    constexpr int kPort = 10520;
    Receiver device(kPort);
    MCastList list(kPort);
    list.Transmit(Packet(PacketType::Control, "before"));
    // With no device in the list, Transmit sends nothing.
    EXPECT_FALSE(device.Next(200ms)) << "no device registered, nothing sent";

    list.AddDev("d1", "127.0.0.5");
    list.AddDev("d1", "127.0.0.6");  // refreshed, still one entry and one socket
    list.AddDev("d2", "127.0.0.7");
    const std::string control = Packet(PacketType::Control, R"({"state":"play","mediaName":"a","mediaType":"media"})");
    list.Transmit(control);
    list.Transmit(Packet(PacketType::Media, "rtp"));
    auto first = device.Next(), second = device.Next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->bytes, control);
    EXPECT_EQ(second->bytes, Packet(PacketType::Media, "rtp"));
    // Equal source ports show that both datagrams left through the same socket.
    EXPECT_EQ(first->sourcePort, second->sourcePort) << "one socket";
    EXPECT_FALSE(device.Next(100ms)) << "one datagram per Transmit, however many devices";

    // Removing an unknown id changes nothing.
    list.RemoveDev("nobody");
    list.RemoveDev("d1");
    list.Transmit("still");
    auto third = device.Next();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->sourcePort, first->sourcePort) << "the socket stays while a device remains";

    list.RemoveDev("d2");  // the last one: the group and its socket go
    list.Transmit("gone");
    EXPECT_FALSE(device.Next(200ms));
    list.AddDev("d3", "127.0.0.8");
    list.Transmit("new");
    auto fourth = device.Next();
    ASSERT_TRUE(fourth);
    EXPECT_EQ(fourth->bytes, "new");
    // A socket opened after the group closed gets a different source port.
    EXPECT_NE(fourth->sourcePort, first->sourcePort) << "a new group has a new socket";
}

TEST(MCastList, CloseSilencesTheListUntilTheNextAddDev) {
    constexpr int kPort = 10521;
    Receiver device(kPort);
    MCastList list(kPort);
    list.AddDev("d1", "127.0.0.5");
    list.Close();
    list.Transmit("after close");
    EXPECT_FALSE(device.Next(200ms));
    // After Close, Transmit stays silent until AddDev opens the group again.
    list.AddDev("d2", "127.0.0.6");
    list.Transmit("reopened");
    auto datagram = device.Next();
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->bytes, "reopened");
}

TEST(MCastList, AFailedWriteIsLoggedAndTheSocketStays) {
    constexpr int kPort = 10522;
    Receiver device(kPort);
    MCastList list(kPort);
    list.AddDev("d1", "127.0.0.5");
    {
        test::StderrToFile log;
        list.Transmit(std::string(70000, 'x'));  // larger than any UDP datagram
        // The send error goes to stderr, which StderrToFile captures; WaitFor waits up to two
        // seconds for the line.
        EXPECT_TRUE(log.WaitFor("[transmit] send msg failed:Message too long, remoteAddr:231.10.5.84:10522", 2s))
            << log.Text();
    }
    // The failed send does not close the socket, so the next Transmit still arrives.
    list.Transmit("next");
    auto datagram = device.Next();
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->bytes, "next");
}

}  // namespace
}  // namespace kor::broadcast
