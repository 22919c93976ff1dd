/*
 * Starts a korserver child process for one test. It picks a loopback port, makes a self-signed
 * certificate in the instance's temporary folder and writes a JSON configuration that points the
 * server at files in that folder, then launches the binary with it. WaitUntilServing polls by
 * opening HTTPS connections until one succeeds, and gives up early if the process has already
 * exited. Members are built in declaration order, so dir_ exists before the port is chosen and
 * before the constructor body writes into it.
 */
#include "support/korserver_instance.h"

#include "support/https_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace kor::test {

// Binding to port 0, which the zeroed address holds, lets the kernel pick an unused port;
// getsockname reads that choice back, and the socket is closed before the number is returned.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        throw std::runtime_error("no free port");
    }
    close(fd);
    return ntohs(address.sin_port);
}

// Throws with openssl's standard error if it runs past 60 s or exits nonzero; -nodes writes the
// key without a passphrase so the server can load it unattended.
void MakeCertificate(const std::filesystem::path& cert, const std::filesystem::path& key) {
    ChildProcess openssl({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                          "/CN=localhost", "-keyout", key.string(), "-out", cert.string()});
    auto status = openssl.Wait(std::chrono::seconds(60));
    if (!status || *status != 0) throw std::runtime_error("openssl req failed: " + openssl.Stderr());
}

KorserverInstance::KorserverInstance(const std::string& extraConfig) : port_(FreePort()) {
    MakeCertificate(dir_ / "server.crt", dir_ / "server.key");
    std::filesystem::create_directory(dir_ / "media");
    // The object is left open here so that extraConfig, when given, lands inside it after a
    // separating comma before the closing brace is added.
    std::string config = "{\"listen-port\": " + std::to_string(port_) + R"(, "db-engine": "sqlite", "db-file": ")" +
                         (dir_ / "korsrv.db").string() + R"(", "media-dir": ")" + (dir_ / "media").string() +
                         R"(/", "tls-cert": ")" + (dir_ / "server.crt").string() + R"(", "tls-key": ")" +
                         (dir_ / "server.key").string() + R"(", "api-token": ")" + kToken +
                         R"(", "mq-server": "127.0.0.1", "mq-port": 1)";
    if (!extraConfig.empty()) config += ", " + extraConfig;
    config += "}";
    const auto file = dir_.Write("korserver.conf", config);
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{KORSERVER_BINARY, "--config", file.string()});
}

// Each round first checks with a zero time-out whether the server has already exited, then tries a
// fresh HTTPS connection; 300 rounds with 100 ms sleeps give the stated 30 s, plus connection
// time.
bool KorserverInstance::WaitUntilServing() {
    for (int attempt = 0; attempt < 300; ++attempt) {  // at most about 30 s
        if (process_->Wait(std::chrono::milliseconds(0))) return false;
        HttpsClient client(port_);
        if (client.Open()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace kor::test
