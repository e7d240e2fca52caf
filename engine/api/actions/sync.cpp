#include "api/actions/sync.hpp"

#include <utility>

#include "sync/watch.hpp"

namespace corvidel {

// ---------------------------------------------------------------------------
// Watch and upload
// ---------------------------------------------------------------------------

namespace {

response watchList(app& a) {
  response r;
  r.watches = json_fields::encodeValue(a.watchers.list());
  return r;
}

}  // namespace

response watchRequest(app& a, const context&, request& req) {
  if (req.action == "watch-start") {
    auto started = a.watchers.start({req.localPath, req.remotePath, req.profile, req.exclude, req.connectionId});
    if (!started) return failed(started.failure());
    response r;
    r.watch = json_fields::encodeValue(*started);
    return r;
  }
  if (req.action == "watch-status") return watchList(a);
  const bool pause = req.action == "watch-pause", resume = req.action == "watch-resume",
             stop = req.action == "watch-stop";
  if (!pause && !resume && !stop) return failed(unknownActionProblem());
  auto w = a.watchers.get(req.id);
  if (!w) return failed(watchNotFound());
  if (stop) {
    a.watchers.stop(w, "WATCH_STOPPED");
    (void)w->waitDone(watchStopWait);
  } else {
    w->setPaused(pause);
  }
  return watchList(a);
}

}  // namespace corvidel
