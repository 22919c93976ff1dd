/*
 * Loads the daemon's JSON configuration file into Settings. ReadFile returns the whole text,
 * FromJsonText decodes it into a KorConfig through the field list from FieldsOf, and only after
 * both succeed does Overwrite copy each value that differs from its type's default. JSON keys
 * match without regard to ASCII letter case, so "Listen-Port" sets the listen port.
 */
#include "main/settings.h"

#include "common/log.h"
#include "model/codec.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kor::main {
namespace {

using model::F;

// The file's record: every key optional, absent or zero values keep the default.
struct KorConfig {
    std::int64_t ListenPort = 0;
    std::string MqServer;
    std::int64_t MqPort = 0;
    std::string Db;
    std::int64_t DbPort = 0;
    std::string DbEngine, DbFile, MediaDir, TlsCert, TlsKey, ApiToken, AdminPassword, JwtFallbackKey;
};

// Every field has a JSON key and no stored key, so KorConfig is only ever read from JSON and never
// written to the store.
constexpr auto FieldsOf(const KorConfig*) {
    return std::make_tuple(
        F(&KorConfig::ListenPort, "listen-port", nullptr), F(&KorConfig::MqServer, "mq-server", nullptr),
        F(&KorConfig::MqPort, "mq-port", nullptr), F(&KorConfig::Db, "db", nullptr),
        F(&KorConfig::DbPort, "db-port", nullptr), F(&KorConfig::DbEngine, "db-engine", nullptr),
        F(&KorConfig::DbFile, "db-file", nullptr), F(&KorConfig::MediaDir, "media-dir", nullptr),
        F(&KorConfig::TlsCert, "tls-cert", nullptr), F(&KorConfig::TlsKey, "tls-key", nullptr),
        F(&KorConfig::ApiToken, "api-token", nullptr), F(&KorConfig::AdminPassword, "admin-password", nullptr),
        F(&KorConfig::JwtFallbackKey, "jwt-fallback-key", nullptr));
}

template <class T>
void Overwrite(T& setting, const T& value) {
    // A zero or empty value counts as absent: "mq-port": 0 keeps 1883, so the file can neither
    // clear a string setting nor set a number to zero.
    if (value != T{}) setting = value;
}

Result<std::string> ReadFile(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Error{"open " + file + ": " + std::strerror(errno)};
    std::ostringstream text;
    // An empty file gives empty text here rather than an error; the parse step then reports "EOF".
    text << in.rdbuf();
    if (in.bad()) return Error{"read " + file + ": " + std::strerror(errno)};
    return text.str();
}

}  // namespace

Status parseParm(const std::string& file, Settings& settings) {
    auto logger = log::Named("hardware");
    auto text = ReadFile(file);
    if (!text) {
        logger->error(text.error());
        return Error{text.error()};
    }
    // Decoding into a separate KorConfig first is what leaves settings untouched when any one key
    // has the wrong type.
    auto config = model::FromJsonText<KorConfig>(*text);
    if (!config) {
        logger->error("{}: {}", file, config.error());
        return Error{config.error()};
    }
    Overwrite(settings.ListenPort, config->ListenPort);
    Overwrite(settings.MqServer, config->MqServer);
    Overwrite(settings.MqPort, config->MqPort);
    Overwrite(settings.Db, config->Db);
    Overwrite(settings.DbPort, config->DbPort);
    Overwrite(settings.DbEngine, config->DbEngine);
    Overwrite(settings.DbFile, config->DbFile);
    Overwrite(settings.MediaDir, config->MediaDir);
    Overwrite(settings.TlsCert, config->TlsCert);
    Overwrite(settings.TlsKey, config->TlsKey);
    Overwrite(settings.ApiToken, config->ApiToken);
    Overwrite(settings.AdminPassword, config->AdminPassword);
    Overwrite(settings.JwtFallbackKey, config->JwtFallbackKey);
    return {};
}

}  // namespace kor::main
