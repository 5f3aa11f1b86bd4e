// Test support for the ingest pipeline: the node's signer, the pipeline over a migrated back
// end, batches from the Python agent (tests/agent.py) and captured log events. Calls through the
// asynchronous entry are in async_support.hpp, apart, so that tests which run no coroutine do not
// compile the coroutine library.
#pragma once

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/src/json/parse.hpp"
#include "base/src/json/value.hpp"
#include "base/src/log.hpp"
#include "persist/ingest/ingest.hpp"
#include "persist/scrub/scrub.hpp"
#include "persist/signing/hardware_adapter.hpp"
#include "persist/signing/signing.hpp"
#include "persist/store/tests/dialects.hpp"
#include "persist/store/tests/trace_fixtures.hpp"
#include "persist/verify/canonical.hpp"
#include "testing/src/testing.hpp"

namespace dadur_persist::ingest::ingest_testing {

using store::store_testing::Dialect;
using store::store_testing::DialectKind;

// The key id under which the node signs its scrub envelopes, and the identity it speaks for.
inline const std::string NODE_KEY = "node-key";
inline const std::string NODE_IDENTITY = "node-identity";

// The node's Ed25519 signer, from a seed file, presented as a keyring signer.
class NodeSigner {
 public:
  NodeSigner() {
    const auto seed = dir_ / "node.seed";
    std::ofstream(seed, std::ios::binary) << std::string(32, '\x07');
    auto signer = signing::LocalSigner::from_config({NODE_KEY, seed, std::nullopt, std::nullopt});
    EXPECT_TRUE(signer.has_value());
    local_ = std::make_shared<const signing::LocalSigner>(std::move(*signer));
    adapter_ = std::make_unique<signing::LocalSignerHardwareAdapter>(local_);
  }
  const dadur_keyring::HardwareSigner& signer() const { return *adapter_; }
  std::string public_key_b64() const { return local_->public_key_b64(); }

 private:
  dadur_testing::TempDir dir_;
  std::shared_ptr<const signing::LocalSigner> local_;
  std::unique_ptr<signing::LocalSignerHardwareAdapter> adapter_;
};

// One trace as the agent is asked to make it (see tests/agent.py).
struct TracePlan {
  std::string signer = "agent-a";
  std::string extra;  // further JSON members, e.g. R"("tamper": true)"
};

struct BatchPlan {
  std::string name;
  std::string version;
  std::vector<TracePlan> traces;
};

struct AgentKeys {
  std::string ed25519;
  std::string ml_dsa_65;
};

// Batches the agent wrote, with its public keys and each component's pre-scrub hash.
class AgentBatches {
 public:
  explicit AgentBatches(const std::vector<BatchPlan>& plans) {
    std::string input = "[";
    for (std::size_t b = 0; b < plans.size(); ++b) {
      std::string traces;
      for (std::size_t t = 0; t < plans[b].traces.size(); ++t) {
        const auto& s = plans[b].traces[t];
        traces += fmt::format("{}{{\"signer\": \"{}\"{}{}}}", t ? ", " : "", s.signer, s.extra.empty() ? "" : ", ",
                              s.extra);
      }
      input += fmt::format("{}{{\"name\": \"{}\", \"version\": \"{}\", \"traces\": [{}]}}", b ? ", " : "",
                           plans[b].name, plans[b].version, traces);
    }
    input += "]";
    auto r = dadur_testing::run_process({dadur_testing::pyca_python(), "tests/agent.py", "batches", dir_.path().string()},
                                        input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto out = dadur_base::json::parse(r.out);
    EXPECT_TRUE(out.has_value()) << r.out;
    if (!out) return;
    for (const auto& member : *out->as_object()->find("keys")->as_object()) {
      const auto& k = *member.value.as_object();
      keys_[member.key] = {std::string(*k.find("ed25519")->as_string()), std::string(*k.find("ml_dsa_65")->as_string())};
    }
    for (const auto& member : *out->as_object()->find("hashes")->as_object()) {
      for (const auto& h : *member.value.as_array()) hashes_[member.key].emplace_back(*h.as_string());
    }
  }

  std::string body(const std::string& name) const {
    std::ifstream in(dir_ / (name + ".json"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  const AgentKeys& keys(const std::string& agent) const { return keys_.at(agent); }
  const std::vector<std::string>& hashes(const std::string& name) const { return hashes_.at(name); }

 private:
  dadur_testing::TempDir dir_;
  std::map<std::string, AgentKeys> keys_;
  std::map<std::string, std::vector<std::string>> hashes_;
};

// Registers an agent's key in the federation directory; `ml_dsa_65` false leaves the key
// without its post-quantum half.
inline void register_agent(const Dialect& d, const AgentBatches& agents, const std::string& agent,
                           bool ml_dsa_65 = true, const std::string& valid_until = "NULL") {
  const auto& k = agents.keys(agent);
  store::store_testing::add_key(d, agent, "ref-" + agent, "agent", k.ed25519, ml_dsa_65 ? "'" + k.ml_dsa_65 + "'" : "NULL",
                                valid_until);
}

// The WARN events of the ingest target logged while it lives.
class CapturedEvents {
 public:
  CapturedEvents()
      : token_(dadur_base::log::add_observer([this](const dadur_base::log::Record& r) {
          if (r.target == LOG_TARGET) records_.push_back(r);
        })) {}
  ~CapturedEvents() { dadur_base::log::remove_observer(token_); }
  const std::vector<dadur_base::log::Record>& records() const { return records_; }

 private:
  int token_;
  std::vector<dadur_base::log::Record> records_;
};

}  // namespace dadur_persist::ingest::ingest_testing

namespace dadur_persist::ingest {
inline void PrintTo(const BatchSummary& s, std::ostream* os) {
  *os << fmt::format("{{processed {}, inserted {}, conflicted {}, llm calls {}, scrubbed {}, verified {}}}",
                     s.envelopes_processed, s.trace_events_inserted, s.trace_events_conflicted,
                     s.trace_llm_calls_inserted, s.scrubbed_fields, s.signatures_verified);
}
}  // namespace dadur_persist::ingest
