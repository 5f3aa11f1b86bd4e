// The stored model call (store::types::TraceLlmCallRow) inside read-model records: written by its
// own JSON writer (26 members in order, absent values and non-finite floats as null). The read
// model never reads it back.
#pragma once

#include <string>

#include "base/src/json/record.hpp"
#include "persist/store/types.hpp"

namespace dadur_persist::vuv::types {

using store::types::TraceLlmCallRow;

struct LlmCallRowCodec {
  static std::expected<TraceLlmCallRow, dadur_base::json::Error> read(dadur_base::json::Reader& r) {
    return std::unexpected(r.invalid_type("a record the read model only writes"));
  }
  static void write(std::string& out, const TraceLlmCallRow& row) { row.write_json(out); }
};

using LlmCallRowsCodec = dadur_base::json::VectorCodec<TraceLlmCallRow, LlmCallRowCodec>;

}  // namespace dadur_persist::vuv::types
