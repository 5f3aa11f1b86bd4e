// Helpers for the JSON codecs that dadur_crypto declares in its light public headers and
// defines in its sources (internal; include from .cpp files only). A type T whose record is
// described by `json_record(Tag<T>)` in the source file gets its codec's read and write here.
#pragma once

#include <expected>
#include <string>

#include "base/src/json/record.hpp"

namespace dadur_crypto::detail {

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

}  // namespace dadur_crypto::detail

// Defines the declared codec of T through its record.
#define DADUR_CRYPTO_DEFINE_RECORD_CODEC(T)                                                          \
  std::expected<T, dadur_base::json::Error> dadur_base::json::Codec<T, void>::read(Reader& reader) { \
    return dadur_crypto::detail::read_json_record<T>(reader);                                        \
  }                                                                                                  \
  void dadur_base::json::Codec<T, void>::write(std::string& out, const T& value) {                   \
    dadur_crypto::detail::write_json_record(out, value);                                             \
  }
