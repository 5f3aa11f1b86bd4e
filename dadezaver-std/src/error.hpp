// The driver's error: every fallible operation of the node, its configuration, storage and
// builder returns one. Engine errors are carried whole and shown after the variant's prefix.
#pragma once

#include <string>
#include <system_error>
#include <variant>

#include "dadezaver-core/src/announce.hpp"
#include "dadezaver-core/src/link/link.hpp"
#include "dadezaver-core/src/resource/resource.hpp"

namespace dadezaver_std::error {

class Error {
 public:
  enum class Kind { Io, Config, Storage, Serialization, NotRunning, Announce, Send, Link, Resource, Request };

  static Error io(std::error_code code) { return Error(Kind::Io, code); }
  static Error config(std::string text) { return Error(Kind::Config, std::move(text)); }
  static Error storage(std::string text) { return Error(Kind::Storage, std::move(text)); }
  static Error serialization(std::string text) { return Error(Kind::Serialization, std::move(text)); }
  static Error not_running() { return Error(Kind::NotRunning, std::monostate{}); }
  static Error announce(dadezaver_core::announce::AnnounceError e) { return Error(Kind::Announce, e); }
  // Sending and request errors of the engine are carried as their display text.
  static Error send(std::string display) { return Error(Kind::Send, std::move(display)); }
  static Error link(dadezaver_core::link::LinkError e) { return Error(Kind::Link, e); }
  static Error resource(dadezaver_core::resource::ResourceError e) { return Error(Kind::Resource, e); }
  static Error request(std::string display) { return Error(Kind::Request, std::move(display)); }

  Kind kind() const { return kind_; }
  // The payload text for Config, Storage, Serialization, Send and Request; empty otherwise.
  const std::string& text() const;
  const std::error_code* io_code() const { return std::get_if<std::error_code>(&payload_); }

  // "configuration error: node already running", "node event loop is not running", ...
  std::string to_string() const;
  // "Config(node already running)", "NotRunning".
  std::string debug() const;

 private:
  using Payload = std::variant<std::monostate, std::string, std::error_code, dadezaver_core::announce::AnnounceError,
                               dadezaver_core::link::LinkError, dadezaver_core::resource::ResourceError>;
  Error(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}
  std::string payload_text() const;

  Kind kind_;
  Payload payload_;
};

std::string_view kind_name(Error::Kind kind);

}  // namespace dadezaver_std::error
