#pragma once
// The loopback HTTPS server the network tests share within one test process, and settings that
// reach it with short time-outs.
#include <gtest/gtest.h>

#include <net_testkit/servers.hpp>
#include <self_update/self_update.hpp>

#include <cstdlib>

#include "kit.hpp"

namespace self_update_kit {

inline const net_testkit::HttpsServer& server() {
  static const net_testkit::HttpsServer s = [] {
    auto started = net_testkit::start_https_server();
    if (!started) {
      ADD_FAILURE() << started.error();
      std::abort();
    }
    return std::move(*started);
  }();
  return s;
}

// Settings as `update_settings` builds them from the environment, with the server's certificate
// trusted through SSL_CERT_FILE and time-outs short enough for tests.
inline plimbar::selfupdate::UpdateSettings test_settings(const std::string& public_key = {}) {
  setenv("SSL_CERT_FILE", server().ca_file.c_str(), 1);
  setenv(plimbar::selfupdate::URL_VARIABLE, server().url("/files/updates/").c_str(), 1);
  setenv(plimbar::selfupdate::KEY_VARIABLE, public_key.c_str(), 1);
  auto s = plimbar::selfupdate::update_settings();
  s.connect_timeout = std::chrono::milliseconds(2000);
  s.stall_timeout = std::chrono::milliseconds(1000);
  s.manifest_timeout = std::chrono::milliseconds(5000);
  return s;
}

}  // namespace self_update_kit
