#include "transfer/parallel_tree.hpp"

#include <algorithm>
#include <vector>

#include "core/paths.hpp"
#include "ssh/ssh.hpp"
#include "transfer/transfer_progress.hpp"

namespace corvidel {

namespace {

// What the lanes of one run share, under one mutex.
struct treeHandOut {
  std::mutex mu;
  std::vector<const treeItem*> files;
  std::size_t next = 0;
  std::optional<problem> first;
  std::size_t present = 0;

  // The next file, unless a lane failed or the run stopped.
  const treeItem* take(const context& run) {
    std::lock_guard lock(mu);
    if (first || run.done() || next >= files.size()) return nullptr;
    return files[next++];
  }
  void fail(problem p, const context& run) {
    {
      std::lock_guard lock(mu);
      if (!first) first = std::move(p);
    }
    run.cancel();  // the copies of every other lane see it
  }
  void counted() {
    std::lock_guard lock(mu);
    ++present;
  }
};

}  // namespace

treeRun parallelTree(const context& ctx, const treePlan& plan, const std::string& destination,
                     transferProgress& progress, const folderCreator& create, const treeResume* resume,
                     const treeWorkers& workers) {
  treeRun out;
  if (auto p = startTree(plan, destination, progress, create, resume)) {
    out.fault = std::move(p);
    return out;
  }
  treeHandOut hand;
  for (const treeItem& item : plan.items) {
    if (item.kind != "folder") {
      hand.files.push_back(&item);
      continue;
    }
    if (ctx.done()) {
      out.fault = stopForm(treeStopped(ctx), destination);
      return out;
    }
    if (auto p = makeTreeFolder(item, destination, progress, create, resume)) {
      out.fault = stopForm(std::move(*p), destination);
      return out;
    }
  }

  context run = ctx.withCancel();
  treeServe serve = [&](const treeCopier& copier) {
    const treeResume* laneResume = copier.resume ? &*copier.resume : nullptr;
    while (const treeItem* item = hand.take(run)) {
      const std::string target = joinPath(destination, item->relative);
      auto done = copyTreeFile(*item, target, folderOf(target), progress, copier.copyFile, laneResume);
      if (done.fault) {
        hand.fail(std::move(*done.fault), run);
        return;
      }
      if (done.present) hand.counted();
      progress.touch();
    }
  };
  workers(run, serve);
  run.cancel();

  // Lanes that all returned with files left over were stopped from outside.
  if (!hand.first && hand.next < hand.files.size()) hand.first = treeStopped(ctx);
  if (hand.first) out.fault = stopForm(std::move(*hand.first), destination);
  out.present = hand.present;
  return out;
}

treeWorkers sftpWorkers(wire& main, int laneCount, std::size_t files, const sftpExtraSessions& extras,
                        const laneCopierMaker& makeCopier) {
  return [&main, laneCount, files, &extras, &makeCopier](const context& run, const treeServe& serve) {
    // A plan of folders only has nothing to hand out: no lane, and no
    // session to divide the files by.
    if (files == 0) return;
    auto lanesOn = [&](wire& session, int n) {
      session.lanes(n, [&](wire& lane) { serve(makeCopier(lane, run)); });
    };
    const int fileCount = static_cast<int>(std::min<std::size_t>(files, 1'000'000));
    if (!extras) {
      lanesOn(main, std::min(std::max(fileCount, 1), laneCount));
      return;
    }
    const int sessions = std::min(sftpTreeSessions, fileCount);
    const int perSession = std::min(std::max((fileCount + sessions - 1) / sessions, 1), laneCount);
    std::jthread opener;
    if (sessions > 1) {
      try {
        opener = std::jthread([&] { extras(sessions - 1, run, [&](wire& s) { lanesOn(s, perSession); }); });
      } catch (const std::system_error&) {
        // The main session carries the work alone.
      }
    }
    lanesOn(main, perSession);
    if (opener.joinable()) opener.join();
  };
}

sftpExtraSessions extraSessions(sshClient& ssh, const context& ctx, const profile& p, extraReservation reserve) {
  if (!ssh.share) return {};
  return [&ssh, ctx, &p, reserve = std::move(reserve)](int n, const context& stop,
                                                       const std::function<void(wire&)>& use) {
    auto one = [&] {
      if (stop.done()) return;
      std::function<void()> release = reserve();
      if (!release) return;
      // A session that cannot be opened is not needed: the others carry the work.
      (void)openSession(ssh, ctx, p, transferMaxDuration, true, [&](wire& w) {
        use(w);
        return std::optional<problem>();
      });
      release();
    };
    std::vector<std::jthread> threads;
    for (int i = 0; i < n; ++i) {
      try {
        threads.emplace_back(one);
      } catch (const std::system_error&) {
        break;
      }
    }
    for (auto& t : threads) t.join();
  };
}

lingering::lingering(const context& parent, std::chrono::milliseconds grace)
    : ctx_(parent.withoutCancel().withCancel()) {
  auto e = ends_;
  parentHook_ = parent.onDone([e] {
    std::lock_guard lock(e->mu);
    e->parent = true;
    e->cv.notify_all();
  });
  ownHook_ = ctx_.onDone([e] {
    std::lock_guard lock(e->mu);
    e->own = true;
    e->cv.notify_all();
  });
  try {
    watcher_ = std::jthread([e, own = ctx_, grace] {
      std::unique_lock lock(e->mu);
      e->cv.wait(lock, [&] { return e->parent || e->own; });
      if (e->own) return;
      e->cv.wait_for(lock, grace, [&] { return e->own; });
      lock.unlock();
      own.cancel();
    });
  } catch (const std::system_error&) {
    // Without a watcher nothing would end it with the parent: it ends at
    // once with it instead, without the grace.
    ctx_ = parent.withCancel();
  }
}

lingering::~lingering() {
  ctx_.cancel();
  if (watcher_.joinable()) watcher_.join();
}

std::unique_ptr<lingering> lingerContext(const context& parent, std::chrono::milliseconds grace) {
  return std::make_unique<lingering>(parent, grace);
}

}  // namespace corvidel
