// The server process of the killed-devices convergence run
// (testing/kill_convergence.h): the reference sync server over the LevelDB
// store in its folder (which the driver seeded before the first start), on
// an ephemeral loopback port, until its input ends or it is killed.
//
//   syncer_kill_server <store folder> <user id> <page size> <bulk threshold bytes> <bulk payload bytes>
//                      <checksum loop seconds>
//
// It says "listening PORT" once it serves, and "held ENDPOINT TOKEN" as it
// holds a reply that the driver asked it to hold. Commands on its input, a
// line each, each answered "ok" once done (but "version", answered
// "version V"), or "failed COMMAND" when it failed or is not one of these:
//   hold ENDPOINT TOKEN before|after
//                     the next request of ENDPOINT made with TOKEN ("-" for
//                     any) waits, before or after it is handled, until a
//                     release
//   release           lets every held reply go
//   random SEED P     faults at random: each request fails with chance P
//                     (a status, a broken connection or a delay, before or
//                     after it is handled), drawn from SEED
//   quiet             no fault any more, no hold left
//   unhold            no hold left; the random faults stay
//   dump PATH         every object of the account into PATH, a serialised
//                     Payload
//   version           the last version the store wrote
//
// Exits 0 at the end of its input, 1 when the server does not start, 2 on
// wrong arguments.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

#include "syncer.pb.h"
#include "testing/line_pipe.h"
#include "testing/reference_server/fault_plan.h"
#include "testing/reference_server/reference_server.h"

namespace {

using syncer::testing::Fault;
using syncer::testing::RandomFaults;

std::mutex say_mutex;
void Say(const std::string& line) {
  std::lock_guard<std::mutex> hold(say_mutex);
  syncer::testing::WriteLine(STDOUT_FILENO, line);
}

RandomFaults Random(uint64_t seed, double probability) {
  RandomFaults random;
  random.seed = seed;
  random.probability = probability;
  random.faults = {Fault::Status(500), Fault::Status(503, "busy"), Fault::Status(500).After(),
                   Fault::Drop(),      Fault::Drop().After(),      Fault::Delay(std::chrono::milliseconds(20))};
  // Metrics only report; their faults would change nothing the run checks.
  random.endpoints = {"zero-partial", "partial", "save-payloads", "checksum-filter",
                      "checksum",     "bulk",    "get-parcels",   "backlog"};
  return random;
}

bool Dump(syncer::testing::ReferenceServer* server, const std::string& user_id, const std::string& path) {
  syncer::Payload payload;
  if (!server->ReadObjects(user_id, &payload)) return false;
  const std::string temporary = path + ".part";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!payload.SerializeToOstream(&out)) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc != 7) {
    std::cerr << "usage: syncer_kill_server <store folder> <user id> <page size> <bulk threshold bytes> "
                 "<bulk payload bytes> <checksum loop seconds>"
              << std::endl;
    return 2;
  }
  const std::string user_id = argv[2];
  syncer::testing::ReferenceServer::Options options;
  options.data_dir = argv[1];
  options.page_size = std::atoi(argv[3]);
  options.bulk_threshold_bytes = std::strtoll(argv[4], nullptr, 10);
  options.bulk_payload_bytes = std::strtoll(argv[5], nullptr, 10);
  options.checksum_loop_schedule_seconds = std::atoi(argv[6]);
  options.on_held = [](const std::string& endpoint, const std::string& token) {
    Say("held " + endpoint + " " + token);
  };
  if (options.page_size <= 0 || options.bulk_payload_bytes <= 0) return 2;
  syncer::testing::ReferenceServer server(options);
  std::string error;
  if (!server.Start(&error)) {
    std::cerr << "the server does not start: " << error << std::endl;
    return 1;
  }
  Say("listening " + std::to_string(server.port()));

  RandomFaults random;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "hold") {
      std::string endpoint, token, when;
      in >> endpoint >> token >> when;
      const Fault hold = when == "after" ? Fault::Hold().After() : Fault::Hold();
      server.faults()->Add(endpoint, hold, 1, token == "-" ? std::string() : token);
    } else if (command == "release") {
      server.ReleaseHeld();
    } else if (command == "random") {
      uint64_t seed = 0;
      double probability = 0;
      in >> seed >> probability;
      random = Random(seed, probability);
      server.faults()->SetRandom(random);
    } else if (command == "quiet") {
      random = RandomFaults();
      server.faults()->Clear();
    } else if (command == "unhold") {
      server.faults()->Clear();
      server.faults()->SetRandom(random);
    } else if (command == "dump") {
      std::string path;
      in >> path;
      if (!Dump(&server, user_id, path)) {
        Say("failed dump");
        continue;
      }
    } else if (command == "version") {
      Say("version " + std::to_string(server.version()));
      continue;
    } else {
      Say("failed " + command);
      continue;
    }
    Say("ok");
  }
  server.Stop();
  return 0;
}
