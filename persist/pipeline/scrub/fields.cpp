#include "persist/pipeline/scrub/fields.hpp"

namespace dadur_persist::pipeline::scrub::fields {

const KeySet& ScrubFieldsCell::get() const {
  static const KeySet keys = {
      "task_description",
      "initial_context",
      "thought_content",
      "system_snapshot",
      "gathered_context",
      "relevant_memories",
      "conversation_history",
      "current_thought_summary",
      "reasoning",
      "prompt_used",
      "combined_analysis",
      "flags",
      "alignment_check",
      "conflicts",
      "stakeholders",
      "action_rationale",
      "reasoning_summary",
      "action_parameters",
      "aspdma_prompt",
      "questions",
      "completion_reason",
      "conscience_override_reason",
      "epistemic_data",
      "updated_status_content",
      "entropy_reason",
      "coherence_reason",
      "optimization_veto_justification",
      "epistemic_humility_justification",
      "epistemic_humility_uncertainties",
      "execution_error",
      "intervention_recommendation",
      "next_best_recovery_step",
      "correlation_factors",
      "top_correlation_factors",
      "common_cause_flags",
      "sources_identified",
      "source_ids",
      "source_clusters",
      "source_types",
      "source_type_counts",
      "pairwise_correlation_summary",
      "reasoning_state",
  };
  return keys;
}

}  // namespace dadur_persist::pipeline::scrub::fields
