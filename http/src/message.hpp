// The request and response values that handlers see and build. They carry no Boost.Beast or
// Boost.Asio type, so any component can include this header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace boost::json {
class value;
}

namespace dadur_http {

// Header fields in the order they were added; names compare case-insensitively.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  void add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }
  // Replaces every field of that name by one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  // The first field of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

bool iequals(std::string_view a, std::string_view b);

// The address of the other end of a connection.
struct PeerAddress {
  std::string ip;  // numeric form, "127.0.0.1" or "::1"
  std::uint16_t port = 0;

  bool is_loopback() const;
  // "127.0.0.1:5000" or "[::1]:5000".
  std::string to_string() const;
};

struct Request {
  std::string method;  // as sent, e.g. "POST"
  std::string target;  // path and query as sent
  std::string path;    // the target up to '?'
  std::string query;   // after '?', empty when none
  Headers headers;
  std::string body;    // the whole body, read before the handler runs
  PeerAddress peer;
  bool tls = false;
  // Values of the route's "{name}" segments, in the pattern's order.
  std::vector<std::pair<std::string, std::string>> path_params;

  std::optional<std::string_view> path_param(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  // A response without a body.
  static Response empty(int status);
  // "text/plain; charset=utf-8".
  static Response text(int status, std::string body);
  // "application/json" with the given JSON text.
  static Response json(int status, std::string json_text);
  // "application/json" with the compact serialisation of the value.
  static Response json(int status, const boost::json::value& value);
};

// The canonical reason phrase of a status code ("Too Many Requests" for 429), empty for codes
// without one.
std::string_view reason_phrase(int status);

// "429 Too Many Requests"; just the number when the code has no phrase.
std::string status_text(int status);

}  // namespace dadur_http
