// mervox/tidewell: the one entry into the sync engine.
//
// New builds the run's own route table from the service's host, secure flag
// and push path and starts one engine run of package files with the engine
// options of this build (DefaultOptions): the open-files limit, the folder
// watch, the statistics request and every phase that this build has.
//
// The engine's waits can be scaled down for demos and cross-process tests
// with the environment variable TIDEWELL_ENGINE_TIME_SCALE (a whole number
// N >= 1: every engine interval and the quiet time a changed file needs
// before it is taken are divided by N, but a tick still counts as late only
// 10 seconds after it was due; unset or invalid: 1).
// Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/chan.hpp"
#include "base/context.hpp"
#include "mervox/files/engine.hpp"

namespace mervox::tidewell {

files::Queues New(const base::Context& ctx, const base::Chan<bool>& sleepWakeCh,
                  const std::string& authToken, const std::string& host, bool useSSL,
                  const std::string& wsPath, int64_t groupID, const std::string& dbPath,
                  const std::string& walkPath);

// The engine options of this build, built once.
std::shared_ptr<const files::Options> DefaultOptions();

// The intervals divided by scale (at least 1 ms each).
files::Intervals Scaled(files::Intervals iv, int64_t scale);
// TIDEWELL_ENGINE_TIME_SCALE, 1 when unset or not a whole number >= 1.
int64_t TimeScaleFromEnvironment();

}  // namespace mervox::tidewell
