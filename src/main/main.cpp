// korserver: the start sequence. Every service is brought up in a fixed
// order on this thread; then the thread blocks for the life of the process,
// which ends when it is killed.
#include "common/bounded_queue.h"
#include "common/log.h"
#include "db/store.h"
#include "main/settings.h"
#include "model/model.h"
#include "api/section.h"
#include "api/user.h"
#include "broadcast/sentry.h"
#include "broadcast/service.h"
#include "devices/devices.h"
#include "gst/pipeline.h"
#include "handler/broadcast.h"
#include "handler/caller.h"
#include "handler/media.h"
#include "handler/section.h"
#include "mqclient/mqclient.h"
#include "websrv/token/token.h"
#include "websrv/websrv.h"
#include "websrv/wsocket/wsocket.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Sleeps one second; main calls it after the store is set up and again after the web server and
// socket layer start.
void Pause() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

// No code pushes to this queue, and the loop calls pop again whenever it returns, so the function
// never hands control back to main.
[[noreturn]] void BlockForever() {
    kor::BoundedQueue<int> nothing(0);
    for (;;) (void)nothing.pop();
}

}  // namespace

int main(int argc, char** argv) {
    std::string configFile = kor::main::kDefaultConfigFile;
    // Only "--config FILE" is accepted; any other argument, or "--config" as the last argument,
    // prints the usage and exits with 2, so "korserver --config" alone starts no service.
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--config" && i + 1 < argc) {
            configFile = argv[++i];
        } else {
            std::fprintf(stderr, "usage: korserver [--config FILE]\n");
            return 2;
        }
    }
    kor::gst::Init();  // the media layer is ready before anything else runs

    auto logger = kor::log::Named("hardware");
    // Settings start from the defaults in settings.h, and the result of parseParm is discarded, so
    // when the file cannot be read or decoded the daemon runs on those defaults.
    kor::main::Settings settings;
    (void)kor::main::parseParm(configFile, settings);
    // Text for the log line only: with the default settings it reads "mongodb localhost:27017",
    // and with engine "sqlite" it names the database file instead.
    const std::string store = settings.DbEngine == "sqlite"
                                  ? "sqlite " + settings.DbFile
                                  : fmt::format("{} {}:{}", settings.DbEngine, settings.Db, settings.DbPort);
    logger->debug("listen-port {}, mq-server {}:{}, db {}", settings.ListenPort, settings.MqServer, settings.MqPort,
                  store);

    kor::model::SetMediaRoot(settings.MediaDir);
    kor::db::Initialize({.engine = settings.DbEngine,
                         .host = settings.Db,
                         .port = static_cast<int>(settings.DbPort),
                         .file = settings.DbFile});
    Pause();
    (void)kor::model::Init();
    (void)kor::api::InitSection();
    (void)kor::api::InitUser(settings.AdminPassword);
    kor::devices::Initialize();

    if (settings.ApiToken.empty())
        logger->warn("no api-token is configured: every /api request and /socket upgrade is refused");
    kor::websrv::token::SetSigningKey(kor::websrv::token::LoadSigningKey("/etc/machine-id", settings.JwtFallbackKey));
    // The socket and version routes come first, then the section, media, broadcast and caller
    // routes in that order; the whole list is moved into the server.
    std::vector<kor::websrv::Route> routes{kor::websrv::wsocket::SocketRoute(settings.ApiToken),
                                           kor::websrv::VersionRoute(kor::main::Version)};
    for (auto& route : kor::handler::SectionRoutes()) routes.push_back(std::move(route));
    for (auto& route : kor::handler::MediaRoutes()) routes.push_back(std::move(route));
    for (auto& route : kor::handler::BroadcastRoutes()) routes.push_back(std::move(route));
    for (auto& route : kor::handler::CallerRoutes()) routes.push_back(std::move(route));
    kor::websrv::Initialize({.port = static_cast<int>(settings.ListenPort),
                             .version = kor::main::Version,
                             .tlsCert = settings.TlsCert,
                             .tlsKey = settings.TlsKey,
                             .apiToken = settings.ApiToken},
                            std::move(routes));
    kor::websrv::wsocket::InitWebsocket();
    Pause();
    // The MQ client is initialised before it is given its broker, and both broadcast services
    // start only after that.
    kor::mqclient::MClient().Initialize();
    kor::mqclient::MClient().SetBroker(settings.MqServer, static_cast<int>(settings.MqPort));
    kor::broadcast::StartBroadcastSrv();
    kor::broadcast::StartSentrySrv();

    // The version text ends in a newline; taking the first five characters drops it, so the log
    // shows "1.1.1".
    logger->debug("korserver {} started", std::string_view(kor::main::Version).substr(0, 5));
    BlockForever();
}
