// The MessagePack subset of resources, link requests and ratchet lists. Writers append to a
// growable buffer; readers take the input and a cursor they advance (a failing reader may have
// moved it) and report failure as an empty result.
#pragma once

#include <cstdint>
#include <optional>

#include "base/src/bytes.hpp"

namespace dadezaver_core::resource::msgpack {

void write_uint(dadur_base::Bytes& buf, std::uint64_t v);
void write_bin(dadur_base::Bytes& buf, dadur_base::ByteView bytes);
void write_nil(dadur_base::Bytes& buf);
void write_float64(dadur_base::Bytes& buf, double v);
void write_fixarray_header(dadur_base::Bytes& buf, std::uint8_t n);

std::optional<std::uint64_t> read_msgpack_uint(dadur_base::ByteView in, std::size_t& cursor);
std::optional<dadur_base::ByteView> read_msgpack_bin(dadur_base::ByteView in, std::size_t& cursor);
std::optional<double> read_float64(dadur_base::ByteView in, std::size_t& cursor);
std::optional<std::uint16_t> read_be_u16(dadur_base::ByteView in, std::size_t& cursor);
std::optional<std::uint32_t> read_be_u32(dadur_base::ByteView in, std::size_t& cursor);
// Steps over one value of the subset. Nested arrays and maps are walked with a count of pending
// values, not by recursion, so any nesting depth the input can hold is handled.
bool skip_msgpack_value(dadur_base::ByteView in, std::size_t& cursor);
std::optional<dadur_base::ByteView> read_msgpack_raw_value(dadur_base::ByteView in, std::size_t& cursor);

}  // namespace dadezaver_core::resource::msgpack
