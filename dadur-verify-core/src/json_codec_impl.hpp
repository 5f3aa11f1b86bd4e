// Definitions behind DADUR_VERIFY_DECLARE_CODEC (internal; include from .cpp files only). A record
// type described by `json_record(Tag<T>)` or an enumeration described by `json_enum(Tag<E>)` in
// the source file gets its declared codec from these.
#pragma once

#include <expected>
#include <string>

#include "base/src/json/record.hpp"

namespace dadur_verify_core::detail {

template <class T>
std::expected<T, dadur_base::json::Error> read_json_record(dadur_base::json::Reader& reader) {
  const auto& info = dadur_base::json::detail::RecordInfo<T>::get();
  return dadur_base::json::detail::read_record<T>(reader, info.spec, info.names);
}

template <class T>
void write_json_record(std::string& out, const T& value) {
  out += '{';
  bool first = true;
  dadur_base::json::detail::write_fields(out, value, dadur_base::json::detail::RecordInfo<T>::get().spec, first);
  out += '}';
}

template <class T>
dadur_base::json::Value json_record_to_value(const T& value) {
  dadur_base::json::Object o;
  dadur_base::json::detail::fields_to_object(o, value, dadur_base::json::detail::RecordInfo<T>::get().spec);
  return dadur_base::json::Value(std::move(o));
}

template <class E>
const auto& json_enum_spec() {
  static const auto spec = json_enum(dadur_base::json::Tag<E>{});
  return spec;
}

// A unit enumeration: its name, or a one-member object {name: null}.
template <class E>
std::expected<E, dadur_base::json::Error> read_json_enum(dadur_base::json::Reader& reader) {
  const auto& spec = json_enum_spec<E>();
  E out{};
  auto st = reader.read_enum(spec.names, [&](std::size_t i, dadur_base::json::Reader* content) -> dadur_base::json::Status {
    if (content) {
      if (auto u = content->read_unit("unit"); !u) return u;
    }
    out = spec.values[i];
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace dadur_verify_core::detail

#define DADUR_VERIFY_DEFINE_RECORD_CODEC(T)                                                          \
  std::expected<T, dadur_base::json::Error> dadur_base::json::Codec<T, void>::read(Reader& reader) { \
    return dadur_verify_core::detail::read_json_record<T>(reader);                                   \
  }                                                                                                  \
  void dadur_base::json::Codec<T, void>::write(std::string& out, const T& value) {                   \
    dadur_verify_core::detail::write_json_record(out, value);                                        \
  }                                                                                                  \
  dadur_base::json::Value dadur_base::json::Codec<T, void>::to_value(const T& value) {               \
    return dadur_verify_core::detail::json_record_to_value(value);                                   \
  }

#define DADUR_VERIFY_DEFINE_ENUM_CODEC(E)                                                            \
  std::expected<E, dadur_base::json::Error> dadur_base::json::Codec<E, void>::read(Reader& reader) { \
    return dadur_verify_core::detail::read_json_enum<E>(reader);                                     \
  }                                                                                                  \
  void dadur_base::json::Codec<E, void>::write(std::string& out, const E& value) {                   \
    write_string(out, dadur_verify_core::detail::json_enum_spec<E>().name_of(value));                \
  }                                                                                                  \
  dadur_base::json::Value dadur_base::json::Codec<E, void>::to_value(const E& value) {               \
    return dadur_base::json::Value(dadur_verify_core::detail::json_enum_spec<E>().name_of(value));   \
  }
