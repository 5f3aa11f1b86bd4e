// The working methods of Python's `Engine` (ingest, keys, attestations, revocations,
// delegation and moderation, rooting and provenance, post-quantum attachment and sweep).
#pragma once

#include "persist/ffi/engine.hpp"

namespace dadur_persist::ffi {

// Adds the methods to the class while it is being created (called once per process).
void add_engine_methods(EngineClass& cls);

// Starts the background post-quantum pass of a newly built engine when it applies (a local
// signer holding a post-quantum key, a PostgreSQL back end, `pqc_sweep_on_init`). Called once
// per construction, with the interpreter lock held, after the back end and signers are ready;
// nothing waits for it.
void start_pqc_sweep_on_init(const PyEngine& engine, bool pqc_sweep_on_init);

}  // namespace dadur_persist::ffi
