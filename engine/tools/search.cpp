/*
 * Finds files and folders by name below one folder, on this computer or on a connected server. A
 * request is checked and its pattern becomes a matcher. One recursive walk then asks a folder
 * reader for listings, tests each usable name and collects matches until it finishes, hits a limit
 * or is interrupted. The local, FTP and SFTP searches share that walk and differ in the reader
 * they hand it. Hitting a limit or the deadline during the walk still gives a result, marked
 * truncated with a reason, while a failing start folder gives a problem instead.
 */
#include "tools/search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <set>

#include "core/ascii.hpp"
#include "core/names.hpp"
#include "core/paths.hpp"
#include "core/profile.hpp"
#include "ftp/ftp.hpp"
#include "servers/ftp_remote.hpp"
#include "ssh/sftp_prefetch.hpp"
#include "ssh/ssh.hpp"
#include "system/file_io.hpp"
#include "system/rooted.hpp"
#include "transfer/tree_plan.hpp"

namespace corvidel {

namespace {

constexpr std::string_view searchStage = "Search";

problem searchIssue(std::string code, std::string title, std::string next) {
  return issue(std::string(searchStage), std::move(code), std::move(title), std::move(next));
}

// The code points of valid UTF-8.
std::u32string codePoints(std::string_view s) {
  // The lead byte gives the length and the first bits, and each following byte adds six more. For
  // "é", bytes C3 A9, 0xC3 leaves 3, and (3 << 6) | 0x29 gives U+00E9. The bytes are not validated
  // here, so callers check with validUTF8 first.
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

// Lower-cases one code point to one code point, so lengths never change, but "ß" does not match
// "SS". Pattern and name must go through the same folding to be comparable.
std::u32string folded(std::u32string s, bool fold) {
  if (fold)
    for (char32_t& c : s) c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
  return s;
}

// A shell pattern without path separators, on code points: `*`, `?`,
// bracketed classes with ranges and `^` or `!` negation, `\` quoting. Its
// whole syntax is checked when it is built, so "[a-" never matches
// anything by accident.
class globPattern {
 public:
  // Turns the pattern into one token per name character or star. A null answer means a syntax
  // error, which searchMatcher reports to the user.
  static std::optional<globPattern> compile(const std::u32string& p) {
    globPattern g;
    for (std::size_t i = 0; i < p.size(); ++i) {
      token t;
      if (p[i] == U'*') {
        t.kind = token::star;
      } else if (p[i] == U'?') {
        t.kind = token::any;
      } else if (p[i] == U'\\') {
        // A backslash at the very end has nothing to quote, so the pattern is refused.
        if (++i == p.size()) return std::nullopt;
        t.literal = p[i];
      } else if (p[i] == U'[') {
        t.kind = token::set;
        std::size_t j = i + 1;
        if (j < p.size() && (p[j] == U'^' || p[j] == U'!')) {
          t.negated = true;
          ++j;
        }
        // A `]` right after the opening, or after the negation sign, is an ordinary member: "[]a]"
        // matches `]` or `a`, while "[]" never closes and is refused.
        bool first = true;
        for (;; first = false) {
          if (j >= p.size()) return std::nullopt;
          if (p[j] == U']' && !first) break;
          char32_t lo = p[j];
          if (lo == U'\\') {
            if (++j >= p.size()) return std::nullopt;
            lo = p[j];
          }
          char32_t hi = lo;
          // A `-` makes a range only when something other than `]` follows it. In "[a-]" both `a`
          // and `-` are therefore plain members.
          if (j + 2 < p.size() && p[j + 1] == U'-' && p[j + 2] != U']') {
            j += 2;
            hi = p[j];
            if (hi == U'\\') {
              if (++j >= p.size()) return std::nullopt;
              hi = p[j];
            }
            // A reversed range such as "[z-a]" is refused instead of silently matching nothing.
            if (hi < lo) return std::nullopt;
          } else if (j + 1 < p.size() && p[j + 1] == U'-' && j + 2 >= p.size()) {
            return std::nullopt;  // "[a-" never closes
          }
          t.ranges.emplace_back(lo, hi);
          ++j;
        }
        // Leaves i on the closing bracket; the loop's own increment then steps past it.
        i = j;
      } else {
        t.literal = p[i];
      }
      g.tokens_.push_back(std::move(t));
    }
    return g;
  }

  bool matches(const std::u32string& name) const {
    // Backtracking over the last star only: linear enough for names.
    std::size_t n = 0, t = 0, starT = SIZE_MAX, starN = 0;
    // With "*ab" on "aab", the star first takes nothing, `a` fits and `b` fails on the second `a`.
    // The star then takes one character, and "ab" fits the rest. The star is tested before the
    // literals, so one() never receives a star token.
    while (n < name.size()) {
      if (t < tokens_.size() && tokens_[t].kind == token::star) {
        starT = t++;
        starN = n;
      } else if (t < tokens_.size() && one(tokens_[t], name[n])) {
        ++t;
        ++n;
      } else if (starT != SIZE_MAX) {
        // Retries from just after the last star, which now swallows one more character. Earlier
        // stars need no retry, because giving them more text could not help a later part that the
        // last star can already reach.
        t = starT + 1;
        n = ++starN;
      } else {
        return false;
      }
    }
    while (t < tokens_.size() && tokens_[t].kind == token::star) ++t;
    // The whole name has to fit the whole pattern. "a?" on "a" leaves the `?` over and fails,
    // while leftover stars match the empty rest.
    return t == tokens_.size();
  }

 private:
  struct token {
    enum { literal_, star, any, set } kind = literal_;
    char32_t literal = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
  };
  static bool one(const token& t, char32_t c) {
    switch (t.kind) {
      case token::any: return true;
      case token::set: {
        bool in = std::any_of(t.ranges.begin(), t.ranges.end(),
                              [&](const auto& r) { return c >= r.first && c <= r.second; });
        return in != t.negated;
      }
      default: return c == t.literal;
    }
  }
  std::vector<token> tokens_;
};

// Tells a passed deadline from every other way the context ended. The word is used both as the
// truncation reason and to choose the problem in searchInterrupted.
std::string searchInterruption(const context& ctx) {
  auto e = ctx.err();
  return e && e->type() == error::kind::deadline ? "time" : "stopped";
}

// State of one search. The references are not owned, so the reader, matcher and callbacks must
// outlive the walk.
struct searchWalk {
  const context& ctx;
  const nameMatcher& match;
  searchOperation* op;
  const treeReader& read;
  const fatalProblem& fatal;
  searchResult r;
  // Ends the whole recursion but keeps what was found, unless `fault` is set too; then the callers
  // return the problem and drop the matches.
  bool done = false;
  // Paths as the reader reported them, so a folder that is reached by two names but listed under
  // one path is searched once, and a loop ends.
  std::set<std::string> walked;
  std::optional<problem> fault;
  // Fills in what the reader left out of a match; false when it is gone.
  const std::function<bool(entry&)>* complete = nullptr;

  void stop(std::string why) {
    // The first reason stays. A walk that skipped something for depth and later reaches the match
    // limit still answers "depth".
    if (r.truncated) return;
    r.truncated = true;
    r.reason = std::move(why);
  }
  bool interrupted() {
    if (!ctx.done()) return false;
    stop(searchInterruption(ctx));
    done = true;
    return true;
  }

  void walk(const std::string& folder, int depth) {
    if (interrupted()) return;
    auto listed = read(folder);
    if (!listed) {
      // An interrupted read also comes back as a failure. Checking the context first keeps it from
      // being counted as a skipped folder or reported as a fault.
      if (interrupted()) return;
      // Without the start folder there is nothing to search, and after a fatal failure further
      // reads are pointless. Other failures cost just that folder and are counted in `skipped`.
      if (depth == 0 || (fatal && fatal(listed.failure()))) {
        fault = listed.takeFailure();
        done = true;
        return;
      }
      ++r.skipped;
      return;
    }
    if (depth == 0) r.root = listed->path;
    else if (walked.count(listed->path)) return;
    walked.insert(listed->path);
    for (const entry& e : listed->entries) {
      if (interrupted()) return;
      // Names that are not valid UTF-8 cannot be decoded by the matchers, and "." and ".." would
      // lead the walk back. They do not count as scanned.
      if (!validUTF8(e.name) || e.name.empty() || e.name == "." || e.name == "..") continue;
      // Tested before counting, so a tree with exactly the allowed number of items is complete,
      // and one more item marks it truncated.
      if (r.scanned >= searchMaxScanned) {
        stop("scanned");
        done = true;
        return;
      }
      ++r.scanned;
      // A progress figure for other threads. It orders no other data, so relaxed is enough.
      if (op) op->scanned.store(r.scanned, std::memory_order_relaxed);
      if (match(e.name)) {
        // The limit is applied when a further match turns up, so a result that exactly fills it is
        // not called truncated.
        if (r.matches->size() >= searchMaxMatches) {
          stop("matches");
          done = true;
          return;
        }
        if (!complete) {
          r.matches->push_back(e);
        } else if (entry found = e; (*complete)(found)) {
          r.matches->push_back(std::move(found));
        }
      }
      // Links are not entered, which keeps the walk inside the chosen tree. The folder's own name
      // has already been tested above, even when its contents are too deep to read.
      if (e.kind == "folder" && !e.linkItem) {
        if (depth + 1 > searchMaxDepth) {
          // Does not set `done`: shallower siblings are still searched.
          stop("depth");
          continue;
        }
        walk(e.path, depth + 1);
        if (fault || done) return;
      }
    }
  }
};

// The local walk of a search. A folder's names and kinds come from its own
// records (readdir's d_type); an item is looked up (never through a link)
// only when the record leaves its kind open, or, through complete(), when
// it matches and goes into the answer. Each folder stays open from its
// listing until the walk leaves it, so those look-ups happen in the folder
// that was listed and never through a path that may have changed since.
class localSearchFolders {
 public:
  // Folders that do not contain the new one are closed first. With /a and /a/b open, reading /a/c
  // closes /a/b and keeps /a, so the open folders form one chain no longer than the walk is deep.
  result<listing> read(const std::string& folder) {
    while (!open_.empty() && !below(folder, open_.back().first)) open_.pop_back();
    auto root = rooted::openReal(folder);
    if (!root) {
      const error& e = root.failure();
      // These errors point to a link or a non-folder in the path rather than an unreadable folder,
      // so they get their own answer.
      if (e.is(ELOOP) || e.is(ENOTDIR)) return notRegularFolder();
      return explain("Read source folder", e);
    }
    auto dir = folderCursor::open(root->fd());
    if (!dir) return explain("Read source folder", error::system(dir.failure().number(), "open " + folder));
    listing l;
    l.path = folder;
    for (;;) {
      auto d = dir->next();
      if (!d) return explain("Read source folder", error::system(d.failure().number(), "read " + folder));
      if (!*d) break;
      const std::string& name = (*d)->name;
      entry e;
      e.name = name;
      e.kind = kindOf((*d)->type);
      // Some file systems leave the type out of their directory records. Without the look-up such
      // folders would count as "other" and never be entered.
      if ((*d)->type == DT_UNKNOWN) {
        auto st = statIn(root->fd(), name, AT_SYMLINK_NOFOLLOW);
        if (!st)
          return explain("Read source item", error::system(st.failure().number(), "lstat " + joinPath(folder, name)));
        e.kind = kindOf(st->st_mode);
      }
      e.path = cleanPath(joinPath(folder, name));
      l.entries.push_back(std::move(e));
    }
    // readdir promises no order. Sorting by bytes makes the results, and what a limit cuts off,
    // repeatable for an unchanged tree.
    std::sort(l.entries.begin(), l.entries.end(), [](const entry& a, const entry& b) { return a.name < b.name; });
    // Kept open only after a full listing, so complete() can find it; a folder that failed on the
    // way is not added.
    open_.emplace_back(folder, std::move(*root));
    return l;
  }

  // Size, time and kind of a match, from the open folder it was listed in.
  bool complete(entry& e) const {
    // "/etc/hosts" gives "/etc". For "/hosts" the slash is at 0, and the minimum length of 1 keeps
    // "/" instead of an empty name.
    const std::string folder = e.path.substr(0, std::max<std::size_t>(e.path.rfind('/'), 1));
    // The folder need not be the last one: after a subfolder was walked, it stays open until the
    // next read, while the walk is already back in its parent.
    for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
      if (it->first != folder) continue;
      auto seen = statIn(it->second.fd(), e.name, AT_SYMLINK_NOFOLLOW);
      if (!seen) return false;
      const struct stat& st = *seen;
      // The item may have changed since the listing, so the kind is taken again along with the
      // size. This updates the copy in the answer; the walk still decides on descending by the
      // listed kind.
      e.kind = kindOf(st.st_mode);
      e.size = static_cast<std::uint64_t>(st.st_size);
      e.sizeKnown = e.kind == "file";
      e.modified = st.st_mtim.tv_sec;
      return true;
    }
    return false;
  }

 private:
  static std::string kindOf(unsigned char type) {
    if (type == DT_DIR) return "folder";
    if (type == DT_REG) return "file";
    return "other";  // links, pipes, sockets, devices
  }
  static std::string kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "folder";
    if (S_ISREG(mode)) return "file";
    return "other";
  }
  // True when `folder` lies inside `above`.
  static bool below(const std::string& folder, const std::string& above) {
    // The root already ends in a slash, so the test below would look for a second one and fail for
    // "/etc".
    if (above == "/") return folder.size() > 1;
    // The slash check keeps "/a/bc" from passing as inside "/a/b".
    return folder.size() > above.size() && folder.compare(0, above.size(), above) == 0 && folder[above.size()] == '/';
  }

  std::vector<std::pair<std::string, rooted>> open_;  // the folders the walk is in, outermost first
};

// A server walk's next folders are read while it looks at one: each folder
// before its contents, subfolders in listing order, as `searchWalk` goes.
prefetchRules searchAhead() {
  prefetchRules rules;
  rules.maxDepth = searchMaxDepth;
  // Must follow the order in which searchWalk descends, or the folders read ahead would not be the
  // ones asked for next.
  rules.order = walkOrder::firstEntryFirst;
  rules.maxEntries = static_cast<std::size_t>(searchMaxScanned);
  return rules;
}

}  // namespace

result<nameMatcher> searchMatcher(std::string_view pattern, std::string_view mode, bool caseSensitive) {
  // Trimming serves this test alone. Spaces around a real pattern are kept and must match.
  if (trimSpace(pattern).empty())
    return searchIssue("SEARCH_EMPTY", "Enter something to search for",
                       "Type part of a name, a pattern such as *.php, or a regular expression.");
  // The explicit length 3 is needed because the set starts with a zero byte, which would otherwise
  // end it at once.
  if (!validUTF8(pattern) || pattern.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
    return searchIssue("SEARCH_INVALID_PATTERN", "This search pattern cannot be used",
                       "Remove control characters from the pattern and try again.");
  const std::u32string points = codePoints(pattern);
  // Counted in code points, not bytes: 200 times "é" is 400 bytes but counts as 200.
  if (points.size() > searchMaxPattern)
    return searchIssue("SEARCH_PATTERN_TOO_LONG", "The search pattern is too long", "Use at most 256 characters.");
  const bool fold = !caseSensitive;

  if (mode == "glob") {
    // Folding comes before compiling, so class ranges are folded too: "[A-Z]" becomes "[a-z]" and
    // is compared with folded names.
    auto glob = globPattern::compile(folded(points, fold));
    if (!glob)
      return searchIssue("SEARCH_INVALID_PATTERN", "This wildcard pattern is not valid",
                         "Check brackets and backslashes. Use * for any characters and ? for one character, for "
                         "example *.php.");
    return nameMatcher([g = *glob, fold](std::string_view name) { return g.matches(folded(codePoints(name), fold)); });
  }
  if (mode == "regex") {
    RE2::Options o;
    o.set_log_errors(false);
    o.set_case_sensitive(caseSensitive);
    // Shared because the matcher may be copied and an RE2 object cannot be. RE2 matches in time
    // linear in the name, so a user's expression cannot make it backtrack endlessly.
    auto re = std::make_shared<RE2>(re2::StringPiece(pattern.data(), pattern.size()), o);
    if (!re->ok()) {
      std::string detail = re->error();
      constexpr std::string_view prefix = "error parsing regexp: ";
      if (startsWith(detail, prefix)) detail.erase(0, prefix.size());
      return searchIssue("SEARCH_INVALID_REGEX", "This regular expression is not valid",
                         "Fix the expression and try again (" + detail + ").");
    }
    return nameMatcher([re](std::string_view name) {
      // Finds the expression anywhere in the name; `^` and `$` anchor it. Case is left to RE2's
      // option, so the name is not folded here.
      return RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), *re);
    });
  }
  // A request without a mode searches for plain text, where `*` and `?` are ordinary characters.
  if (mode.empty() || mode == "contains") {
    const std::u32string needle = folded(points, fold);
    return nameMatcher([needle, fold](std::string_view name) {
      const std::u32string hay = folded(codePoints(name), fold);
      return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
    });
  }
  return searchIssue("SEARCH_INVALID_MODE", "Choose how to search", "Pick contains, wildcard or regular expression.");
}

result<nameMatcher> checkSearch(const walkRequest& req) {
  if (!validJobId(req.id)) return searchIssue("SEARCH_INVALID", "This search cannot start", "Close the search and try again.");
  if (req.side != "local" && req.side != "remote")
    return searchIssue("SEARCH_INVALID", "Choose where to search", "Search this computer or the connected server.");
  // The empty test has to come first, since front() on an empty string is undefined. Only a local
  // path must be absolute.
  if (req.path.empty() || !validUTF8(req.path) ||
      req.path.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos ||
      (req.side == "local" && req.path.front() != '/'))
    return searchIssue("INVALID_PATH", "Open a folder to search", "Open the folder you want to search, then try again.");
  return searchMatcher(req.pattern, req.mode, req.caseSensitive);
}

result<searchResult> searchTree(const context& ctx, const std::string& root, const nameMatcher& match,
                                searchOperation* op, const treeReader& read, const fatalProblem& fatal) {
  searchWalk w{ctx, match, op, read, fatal, {}, false, {}, std::nullopt};
  // The walk dereferences `matches`, so it must exist beforehand; a search without hits then
  // answers an empty list rather than none.
  w.r.matches.emplace();
  w.walk(root, 0);
  if (w.fault) return *w.fault;
  return std::move(w.r);
}

result<searchResult> searchLocal(const context& ctx, const std::string& root, const nameMatcher& match,
                                 searchOperation* op) {
  // If the link cannot be resolved, the cleaned path is kept and the walk reports the failure when
  // it reads the start folder.
  std::string start = cleanPath(root);
  // A folder chosen through a link is searched where the link leads.
  if (auto resolved = realPathOf(start)) start = std::move(*resolved);
  localSearchFolders folders;
  const treeReader read = [&](const std::string& folder) { return folders.read(folder); };
  const std::function<bool(entry&)> complete = [&](entry& e) { return folders.complete(e); };
  const fatalProblem anyFolder;  // a failing subfolder is skipped
  // The walk keeps references to these callbacks and they use `folders`, so all are named locals
  // that live until it has returned.
  searchWalk w{ctx, match, op, read, anyFolder, {}, false, {}, std::nullopt, &complete};
  w.r.matches.emplace();
  w.walk(start, 0);
  if (w.fault) return *w.fault;
  return std::move(w.r);
}

problem searchInterrupted(const context& ctx) {
  if (searchInterruption(ctx) == "time")
    return searchIssue("SEARCH_TIMEOUT", "The search took too long",
                       "Search a smaller folder or use a more specific pattern.");
  return searchIssue("SEARCH_STOPPED", "Search stopped", "Start a new search when you are ready.");
}

// Runs `walk` on the tab's control connection, holding its lock throughout. A true answer from
// `walk` means the connection must not be reused.
std::optional<problem> withFTPWalk(const serverAccess& s, const context& ctx, const profile& p,
                                   const std::string& connectionId, const std::function<bool(ftpClient&)>& walk) {
  auto account = checked(p);
  if (account.fault) return account.fault;
  auto entry = s.conns.find(connectionId);
  if (!entry) return reconnectNeeded();
  // A control connection serves one job at a time. Trying the lock answers busy at once instead of
  // waiting for a long transfer.
  std::unique_lock lock(entry->mu, std::try_to_lock);
  if (!lock.owns_lock()) return busyProblem();
  // The held connection must belong to the same account as the request, and its password must
  // still be there for a reconnect.
  if (!sameSession(entry->profile, account.value) || entry->password.empty()) return reconnectNeeded();
  if (!entry->client) {
    if (auto fault = reconnectFTP(s, ctx, *entry, account.value)) return fault;
  }
  // Dropping the client makes the next use of this tab log in afresh through the branch above.
  if (walk(*entry->client)) entry->client.reset();
  return std::nullopt;
}

result<searchResult> searchAction(const serverAccess& s, searchRegistry& searches, const context& ctx,
                                  const walkRequest& req) {
  auto match = checkSearch(req);
  if (!match) return match.takeFailure();
  const context job = ctx.withTimeout(searchTimeout);
  // The registry gets a copy of the job context, so a stop request from elsewhere can cancel this
  // search. A null answer is reported as busy.
  auto op = searches.start(req.id, [job] { job.cancel(); });
  if (!op) return busyProblem();
  // Runs on every return below, so the registry entry is released and the job's context cancelled
  // however the search ends.
  struct finisher {
    searchRegistry& reg;
    const std::string& id;
    std::shared_ptr<searchOperation> op;
    const context& job;
    ~finisher() {
      reg.finish(id, op);
      job.cancel();
    }
  } finish{searches, req.id, op, job};

  if (req.side == "local") return searchLocal(job, req.path, *match, op.get());

  if (!isSFTP(req.profile)) {
    std::optional<result<searchResult>> walked;
    auto fault = withFTPWalk(s, job, req.profile, req.connectionId, [&](ftpClient& client) {
      // A lost connection would make each remaining folder fail as well, so it ends the search.
      // Other failures, such as a folder without permission, are skipped.
      const fatalProblem lost = [](const problem& p) { return p.code == "FTP_CONNECTION"; };
      walked = searchTree(job, req.path, *match, op.get(),
                          [&](const std::string& f) { return client.list(job, f); }, lost);
      // An interrupted or failed listing can leave replies unread on the control connection. A
      // search that stopped at a limit leaves it usable.
      return job.done() || !*walked;
    });
    if (fault) return *fault;
    return std::move(*walked);
  }

  std::optional<searchResult> found;
  // The session is given five seconds more than the job, so the job's own deadline comes first and
  // the walk can still return what it found.
  auto fault = openSession(s.ssh, job, withHeldPassword(s.conns, req.profile), searchTimeout + std::chrono::seconds(5),
                           false, [&](wire& w) -> std::optional<problem> {
                             folderPrefetch ahead(w, searchAhead());
                             auto r = searchTree(job, req.path, *match, op.get(), [&](const std::string& f) -> result<listing> {
                               auto l = ahead.read(f);
                               if (!l) return explain("Search server folder", l.failure());
                               return std::move(*l);
                             });
                             if (!r) return r.takeFailure();
                             found = std::move(*r);
                             return std::nullopt;
                           });
  // After a stop or timeout the session's error is just a consequence, so the user is told about
  // the interruption instead. Without a fault, `found` has been set.
  if (fault) return job.done() ? searchInterrupted(job) : *fault;
  return std::move(*found);
}

}  // namespace corvidel
