// Trust-graph questions from Python: who holds a community's moderation duties.
#include <string>

#include "base/src/json/write.hpp"
#include "persist/federation/attestation_admission.hpp"
#include "persist/ffi/engine_methods_common.hpp"
#include "persist/ffi/errors.hpp"

namespace dadur_persist::ffi::methods {

void add_trust_graph_methods(EngineClass& cls) {
  cls.def(
      "duty_holders_for_community_json",
      [](PyEngine& self, std::string community_id, std::string duty) -> std::string {
        self.ensure_usable();
        std::string out;
        catch_panic([&] {
          auto holders = run_directory(self, [&](const federation::FederationDirectory& d) {
            const federation::admission::DirectoryGraph graph(d);
            return federation::admission::duty_holders_for_community(d, graph, community_id, duty);
          });
          // A std::set iterates in byte-wise ascending order.
          dadur_base::json::Array keys;
          for (const auto& k : holders) keys.emplace_back(k);
          out = dadur_base::json::to_text(dadur_base::json::Value(std::move(keys)));
        });
        return out;
      },
      py::arg("community_id"), py::arg("duty"),
      "duty_holders_for_community_json($self, community_id, duty)\n--\n\n"
      "The duty holders of a bare community action: the owner-bound keys of the community's authority set, "
      "as a JSON array sorted byte-wise ([] for none). Every duty alike.");
}

}  // namespace dadur_persist::ffi::methods
