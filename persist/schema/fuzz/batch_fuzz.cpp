// Fuzz driver for BatchEnvelope::from_json (built with -DDADUR_SCHEMA_FUZZ=ON, never run by
// ctest). It feeds random and mutated batch bodies to the reader and aborts when one of these
// fails:
// - the reader returns (a watchdog aborts when one input takes longer than --hang seconds);
// - a refusal has a display text, a detail and a "schema_" kind code;
// - an accepted batch is written as text that reads back to an equal batch, that text is
//   written again unchanged, and its value form equals the parsed text.
// Build it with -DDADUR_SANITIZE=ON as well so memory errors and undefined behaviour abort too.
//
//   schema_batch_fuzz [--seconds N] [--seed S] [--hang SECONDS] [--corpus DIR]...
//                                 mutate the seed corpus (persist/schema/fuzz/corpus by default)
//   schema_batch_fuzz FILE...     read each file once (to replay a saved input)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/src/json/parse.hpp"
#include "persist/schema/envelope.hpp"

namespace fs = std::filesystem;
namespace json = dadur_base::json;
using dadur_persist::schema::BatchEnvelope;

namespace {

std::mutex current_mutex;
std::string current_input;  // the input under test, saved by the watchdog on a hang

[[noreturn]] void fail(const std::string& why, const std::string& input) {
  std::ofstream("schema-fuzz-failure.json", std::ios::binary) << input;
  std::cerr << "FAILED: " << why << "\n(input saved to schema-fuzz-failure.json, " << input.size() << " bytes)\n";
  std::abort();
}

// Returns whether the input was accepted.
bool check_one(const std::string& input) {
  auto batch = BatchEnvelope::from_json(input);
  if (!batch) {
    const auto& e = batch.error();
    if (e.to_string().empty() || !e.kind_code().starts_with("schema_")) fail("refusal without text or kind", input);
    (void)e.detail();
    return false;
  }
  std::string text = batch->to_json();
  auto again = BatchEnvelope::from_json(text);
  if (!again) fail("written batch does not read back: " + again.error().to_string() + "\n" + text, input);
  if (!(*again == *batch)) fail("written batch reads back different:\n" + text, input);
  if (again->to_json() != text) fail("second writing differs:\n" + text, input);
  auto parsed = json::parse(text);
  if (!parsed || !(*parsed == batch->to_value())) fail("value form differs from the written text", input);
  return true;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Tokens that tend to reach the reader's corners.
const std::vector<std::string> kTokens = {
    "{", "}", "[", "]", ",", ":", "\"", "null", "true", "false", "0", "-0", "1.50", "1e999", "-1e-999",
    "18446744073709551616", "-9223372036854775809", "4294967297", "\"\\ud800\"", "\"\\udc00\\ud800\"", "\"\\u0000\"",
    "\"\xC3\"", "\"\xF0\x9F\x98\x80\"", "\"2.7.9\"", "\"2.7.legacy\"", "\"3.0.0\"", "\"\"", "\"complete_trace\"",
    "\"event_type\"", "\"trace\"", "\"trace_level\"", "\"events\"", "\"deployment_profile\"", "\"data\"",
    "\"components\"", "\"cohort_scope\"", "\"federation\"", "\"generic\"", "\"full_traces\"", "\"UNKNOWN\"",
    "\"ACTION_RESULT\"", "\"llm_calls\"", "{\"observation\":null}", "{\"a\":null,\"b\":null}",
    "\"2016-12-31T23:59:60Z\"", "\"2025-03-01 10:00:00 utc\"", "\"+99999-01-01T00:00:00Z\"",
    "\"-262144-01-01T00:00:00Z\"", "\"2025-02-29T00:00:00Z\"", "\"2025-03-01T10:00:00.1234567891\xE2\x88\x92" "23:59\"",
    " ", "\t", "\n", "\\", "\\u", "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[", "]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
};

std::string mutate(std::string s, const std::vector<std::string>& seeds, std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return n == 0 ? std::size_t{0} : static_cast<std::size_t>(rng() % n); };
  int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    std::size_t at = pick(s.size() + 1);
    switch (rng() % 9) {
      case 0:  // flip a bit
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:  // a random byte
        s.insert(at, 1, static_cast<char>(rng() & 0xFF));
        break;
      case 2: {  // delete a range
        std::size_t n = std::min(s.size() - std::min(at, s.size()), 1 + pick(32));
        s.erase(std::min(at, s.size()), n);
        break;
      }
      case 3: {  // repeat a slice somewhere else
        if (s.empty()) break;
        std::size_t from = pick(s.size());
        std::size_t n = std::min(s.size() - from, 1 + pick(200));
        s.insert(at, s.substr(from, n));
        break;
      }
      case 4:
      case 5:  // a token
        s.insert(at, kTokens[pick(kTokens.size())]);
        break;
      case 6: {  // replace a string literal with a token
        std::size_t q = s.find('"', at);
        if (q == std::string::npos) break;
        std::size_t e = s.find('"', q + 1);
        if (e == std::string::npos) break;
        s.replace(q, e - q + 1, kTokens[pick(kTokens.size())]);
        break;
      }
      case 7: {  // splice with another seed
        const std::string& o = seeds[pick(seeds.size())];
        std::size_t from = pick(o.size());
        s = s.substr(0, at) + o.substr(from);
        break;
      }
      case 8: {  // deep nesting
        std::size_t depth = 1 + pick(140);
        bool objects = rng() % 2;
        std::string open, close;
        for (std::size_t i = 0; i < depth; ++i) {
          open += objects ? "{\"k\":" : "[";
          close += objects ? "}" : "]";
        }
        s.insert(at, open + (objects ? "1" : "") + close);
        break;
      }
    }
  }
  if (s.size() > (1u << 20)) s.resize(1u << 20);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60;
  double hang_seconds = 10;
  std::uint64_t seed = std::random_device{}();
  std::vector<fs::path> corpus_dirs;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) seconds = std::stod(argv[++i]);
    else if (a == "--seed" && i + 1 < argc) seed = std::stoull(argv[++i]);
    else if (a == "--hang" && i + 1 < argc) hang_seconds = std::stod(argv[++i]);
    else if (a == "--corpus" && i + 1 < argc) corpus_dirs.emplace_back(argv[++i]);
    else files.emplace_back(a);
  }
  if (!files.empty()) {
    for (const auto& f : files) check_one(read_file(f));
    std::cout << files.size() << " inputs passed\n";
    return 0;
  }
  if (corpus_dirs.empty()) corpus_dirs.emplace_back(fs::path(__FILE__).parent_path() / "corpus");
  std::vector<std::string> seeds;
  for (const auto& dir : corpus_dirs)
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.is_regular_file()) seeds.push_back(read_file(entry.path()));
  if (seeds.empty()) {
    std::cerr << "no seed inputs found\n";
    return 2;
  }
  for (const auto& s : seeds) check_one(s);

  // The watchdog: an input that keeps the reader busy for longer than hang_seconds is a hang.
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> seen{0};
  std::thread watchdog([&] {
    auto last_progress = std::chrono::steady_clock::now();
    std::uint64_t last = 0;
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::uint64_t now_runs = seen.load();
      auto now = std::chrono::steady_clock::now();
      if (now_runs != last) {
        last = now_runs;
        last_progress = now;
      } else if (std::chrono::duration<double>(now - last_progress).count() > hang_seconds) {
        std::lock_guard lock(current_mutex);
        fail("an input took longer than " + std::to_string(hang_seconds) + " s", current_input);
      }
    }
  });

  std::mt19937_64 rng(seed);
  std::uint64_t accepted = 0;
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + std::chrono::duration<double>(seconds);
  std::string input;
  while (std::chrono::steady_clock::now() < deadline) {
    if (rng() % 50 == 0) {  // now and then plain random bytes
      input.resize(rng() % 256);
      for (char& c : input) c = static_cast<char>(rng() & 0xFF);
    } else {
      input = mutate(seeds[rng() % seeds.size()], seeds, rng);
    }
    {
      std::lock_guard lock(current_mutex);
      current_input = input;
    }
    accepted += check_one(input);
    seen.fetch_add(1);
  }
  done = true;
  watchdog.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "seed " << seed << ": " << seen.load() << " inputs in " << elapsed << " s, " << accepted
            << " accepted, no failures\n";
  return 0;
}
