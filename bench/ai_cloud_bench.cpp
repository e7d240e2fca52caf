// A streamed Corvidel AI answer through the engine against curl, both on the
// same stand-in service over loopback with the same pin:
//
//     cmake --build build --target bench_ai_cloud && build/bench/bench_ai_cloud
//
// (BENCH_RUNS=n takes the median of n runs per figure; 5 by default.)
//
// The answer is 16 KiB in 64 events of 256 bytes, 2 ms apart, as a service
// streams it. The engine's figures are what the page sees: a chat started
// with ai-cloud-chat and ai-cloud-chat-progress polled every 10 ms, the first
// delta and the whole answer. curl -N (TLS 1.3, the same pinned key, no chain
// check) reads the same stream to its end; its first figure is the first
// byte of the reply. Goal: the engine's total within 1.2x of curl's. The
// machine's load (uptime) is printed beside the figures.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ai_cloud_stand_in.hpp"
#include "api/app.hpp"
#include "api/features.hpp"
#include "measure.hpp"
#include "store/settings.hpp"

using namespace corvidel;
using namespace corvidel::testing;

int main() {
  const int runs = std::getenv("BENCH_RUNS") ? std::atoi(std::getenv("BENCH_RUNS")) : 5;
  aiCloudStandIn service;
  if (!service.started()) {
    std::fprintf(stderr, "the stand-in service did not start (needs python3 with cryptography)\n");
    return 1;
  }
  std::vector<std::string> chunks;
  for (int i = 0; i < 64; ++i) chunks.push_back("data: {\"delta\":\"" + std::string(256, 'a' + i % 26) + "\"}\n\n");
  chunks.push_back("data: {\"done\":true}\n\n");
  json reply = aiCloudStandIn::stream(chunks);
  reply["delayMs"] = 2;
  service.script("/v1/support/chat", reply);

  tempFolder data;
  app engine(data.path());
  if (startFeatures(engine)) return 1;
  (void)writeSettingsKey(data.path(), "aiCloudServer", json{{"base", service.base()}, {"pin", service.pin()}});
  (void)writeSettingsKey(data.path(), "aiCloudConsent", json{{"version", 1}, {"given", true}});
  const json question = {{"lang", "en"}, {"codes", json::array()}, {"protocol", "sftp"},
                         {"messages", {{{"role", "user"}, {"content", "Why did the upload fail?"}}}}};
  auto call = [&](const json& body) {
    auto req = decodeRequest(body.dump());
    return json::parse(encodeResponse(engine.handle(context(), *req)));
  };

  std::vector<double> engineFirst, engineTotal, curlFirst, curlTotal;
  for (int i = 0; i < runs; ++i) {
    const auto started = bench::clockType::now();
    const json chat = call({{"action", "ai-cloud-chat"}, {"aiChat", question}});
    const std::string id = chat["aiChat"].value("chatId", "");
    if (id.empty()) {
      std::fprintf(stderr, "chat refused: %s\n", chat.dump().c_str());
      return 1;
    }
    double first = -1;
    for (int polls = 0; polls < 3000; ++polls) {
      const json p = call({{"action", "ai-cloud-chat-progress"}, {"chatId", id}})["aiChat"];
      const double now = std::chrono::duration<double>(bench::clockType::now() - started).count();
      if (first < 0 && !p.value("text", "").empty()) first = now;
      if (p.value("done", false)) {
        if (p.contains("error") || p.value("text", "").size() != 16'384) {
          std::fprintf(stderr, "bad answer: %s\n", p.dump().substr(0, 300).c_str());
          return 1;
        }
        engineFirst.push_back(first);
        engineTotal.push_back(now);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    const std::string body = R"({"lang":"en","codes":[],"context":{"protocol":"sftp","os":"Linux","version":""},)"
                             R"("messages":[{"role":"user","content":"Why did the upload fail?"}]})";
    const auto curlStarted = bench::clockType::now();
    runResult r = runProgram({"/usr/bin/curl", "-s", "-N", "-k", "--tlsv1.3", "--tls-max", "1.3", "--pinnedpubkey",
                              "sha256//" + service.pin(), "-H", "Content-Type: application/json", "-H",
                              "Accept: text/event-stream", "-A", "Corvidel", "--data-binary", body, "-o", "/dev/null",
                              "-w", "%{time_starttransfer} %{size_download}", service.base() + "/v1/support/chat"});
    const double total = std::chrono::duration<double>(bench::clockType::now() - curlStarted).count();
    if (r.status != 0) {
      std::fprintf(stderr, "curl failed: %d %s\n", r.status, r.err.c_str());
      return 1;
    }
    curlFirst.push_back(std::atof(r.out.c_str()));
    curlTotal.push_back(total);
  }
  const double ef = bench::median(engineFirst) * 1000, et = bench::median(engineTotal) * 1000;
  const double cf = bench::median(curlFirst) * 1000, ct = bench::median(curlTotal) * 1000;
  std::printf("16 KiB answer in 64 events, median of %d runs\n", runs);
  std::printf("  engine (progress polled every 10 ms): first delta %.1f ms, total %.1f ms\n", ef, et);
  std::printf("  curl -N, same pin:                     first byte  %.1f ms, total %.1f ms\n", cf, ct);
  std::printf("  total engine / curl: %.2fx (goal at most 1.20x)\n", et / ct);
  std::fflush(stdout);
  (void)std::system("uptime");
  return 0;
}
