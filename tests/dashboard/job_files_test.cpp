// Files of a job folder that are links or FIFOs, through every route that
// reads or writes one: the dashboard's log, frame and state, the job API's
// status, chunk and completion. A link is never followed (its target stays
// unread and untouched) and a FIFO never holds a request up.
#include <gtest/gtest.h>

#include "jobs/jobs.h"
#include "support/dashboard_world.h"
#include "support/fifo.h"
#include "support/files.h"

namespace {

constexpr const char* job_id = "00000000000000b7";
// What lies outside the job folder; no answer may show it.
const std::string outside_text = R"({"device":"outside-secret","id":"00000000000000b7","state":"queued"})";

enum class Plant { link, fifo };

struct Case {
  const char* file;  // inside the job folder
  const char* method;
  std::string target;
  bool api_port;  // the job API, else the local dashboard
  const char* state;
  int64_t received;  // of the 3 bytes of the job's upload
  int status;
};

Json job_record(const char* state, int64_t received) {
  return {{"id", job_id},
          {"state", state},
          {"created", 1.0},
          {"started", 1.0},
          {"received", received},
          {"settings",
           {{"filename", "a.blend"},
            {"size", 3},
            {"sha256", sha256_hex("abc")},
            {"frame_start", 1},
            {"frame_end", 2},
            {"resolution_x", 64},
            {"resolution_y", 32},
            {"samples", 4}}}};
}

TEST(JobFolderFilesTest, LinksAreNeverFollowedAndFifosNeverWaitedOn) {
  DashboardWorld world;
  const fs::path outside = world.api().root() / "outside.txt";
  const std::string id = job_id;
  const Case cases[] = {
      {"render.log", "GET", "/api/log/" + id, false, "rendering", 3, 200},
      {"validate.log", "GET", "/api/log/" + id, false, "rendering", 3, 200},
      {"render.log", "GET", "/api/state", false, "rendering", 3, 200},
      {"progress.json", "GET", "/api/state", false, "rendering", 3, 200},
      {"frames/f_000001.png", "GET", "/api/frame/" + id, false, "rendering", 3, 404},
      {"progress.json", "GET", "/v1/status/" + id, true, "rendering", 3, 200},
      {"job.json", "GET", "/v1/status/" + id, true, "rendering", 3, 404},
      {"upload.part", "PUT", "/v1/submit/" + id + "/chunk?offset=2", true, "uploading", 2, 500},
      {"upload.part", "POST", "/v1/submit/" + id + "/complete", true, "uploading", 3, 500},
  };
  for (Plant plant : {Plant::link, Plant::fifo}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(plant == Plant::link ? "link " : "FIFO ") + c.file + " " + c.target);
      fs::remove_all(job_dir(id));
      world.api().put_job(job_record(c.state, c.received));
      write_bytes(outside, outside_text);
      fs::path planted = job_dir(id) / c.file;
      fs::create_directories(planted.parent_path());
      fs::remove(planted);
      if (plant == Plant::link) {
        fs::create_symlink(outside, planted);
      } else {
        make_fifo(planted);
      }

      std::string body = c.method == std::string_view("PUT") ? "c" : "";
      RawResponse answer =
          c.api_port ? world.api().request(c.method, c.target, body) : world.local(c.method, c.target);
      EXPECT_EQ(answer.status, c.status) << answer.body;
      EXPECT_EQ(answer.body.find("outside-secret"), std::string::npos) << answer.body;
      EXPECT_EQ(read_file(outside), outside_text);
    }
  }
}

}  // namespace
