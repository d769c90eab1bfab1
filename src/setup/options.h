// The installer's settings from its command line: /dir=, /name=, /data=,
// /port=, /dashport=, /relay=, /invite=, /invitefile=, /device=, /blender=,
// /service=, /root= and the flags /silent /noopen /nosleep /purge /uninstall.
// Pure functions of the arguments (and the current folder); any thread.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

// The relay service the installer reserves names on unless /relay= says otherwise.
inline constexpr const char* default_relay_host = "relay.velmor.app";
inline constexpr const char* default_service_name = "ZuvaGPUWorker";

struct SetupOptions {
  std::string name;
  std::string invite;
  std::string blender;
  std::string device;
  std::string service = default_service_name;
  std::filesystem::path root = "/";  // every system path lies under it
  std::filesystem::path dir;         // program folder; default <root>/opt/velmor
  std::filesystem::path data;        // data folder; default <root>/var/lib/velmor
  std::string relay = std::string("https://") + default_relay_host;
  uint16_t port = 0;      // 0: the first free pair from 8931
  uint16_t dashport = 0;  // 0: port + 1
  bool silent = false;
  bool noopen = false;
  bool nosleep = false;
  bool uninstall = false;
  bool purge = false;
};

struct ParsedSetup {
  SetupOptions options;
  bool preview = false;
};

// Reads the arguments in order; a key given twice takes its last value.
// Errors: "cannot make an empty path absolute", "{}: {}" for an unreadable
// invite file, "bad service name", and the refusal of /port=65535 without
// /dashport=.
Result<ParsedSetup> parse_setup_arguments(const std::vector<std::string>& args);
// "0"-"65535" with an optional "+"; anything else gives 0.
uint16_t parse_port_value(const std::string& text);
