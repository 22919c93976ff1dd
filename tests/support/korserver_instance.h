// A korserver process for integration tests: its own temporary folder,
// SQLite store, self-signed certificate, free HTTPS port and API token.
#pragma once

#include "support/process.h"
#include "support/temp_dir.h"

#include <memory>
#include <string>

namespace kor::test {

// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreePort();
// Makes a self-signed certificate and key for localhost with openssl.
void MakeCertificate(const std::filesystem::path& cert, const std::filesystem::path& key);

class KorserverInstance {
public:
    static constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

    // extraConfig: further members of the configuration object, e.g. R"("mq-port": 1)".
    explicit KorserverInstance(const std::string& extraConfig = "");

    // Waits until the server answers HTTPS; false after the time-out.
    bool WaitUntilServing();

    int port() const { return port_; }
    TempDir& dir() { return dir_; }
    ChildProcess& process() { return *process_; }

private:
    TempDir dir_;
    int port_;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace kor::test
