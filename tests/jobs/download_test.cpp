// Frame download through the real listener: the archive checked with
// Python's zip reader, its reuse while fresh, and byte ranges.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "jobs/api.h"
#include "jobs/jobs.h"
#include "support/files.h"
#include "support/job_api_world.h"

namespace {

// Stderr is merged into the returned text because the exit status from pclose is dropped: a
// command that fails shows up only as output that differs from what the caller expects.
std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
  pclose(pipe);
  return output;
}

// Names, sizes, method and time of every entry, after a CRC check of all.
std::string read_zip_with_python(const fs::path& archive) {
  // The path goes after the closing quote of the script and arrives as sys.argv[1]. A failed
  // assertion prints a traceback in place of the listing, so the caller's comparison fails. In the
  // output, compress_type 0 means stored without compression, and date_time[0] is the year; 1980
  // is the earliest a zip entry can carry.
  return run(
      "python3 -c 'import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "print(\" \".join(\"%s:%d:%d:%s\" % (i.filename, i.file_size, i.compress_type, i.date_time[0]) for i "
      "in z.infolist()))\n"
      "' " +
      archive.string());
}

class DownloadTest : public ::testing::Test {
 protected:
  // A job in `state` with frames 1..count (and `total` declared frames).
  std::string job_with_frames(const std::string& state, int count) {
    // Eight random bytes become 16 hex characters, the same form as the unknown id
    // 0123456789abcdef used further down.
    std::string id = hex_encode(random_bytes(8));
    // The declared range stays 1..10 whatever `count` is, so a job with 3 frames stands for one
    // that stopped early.
    world_.put_job({{"id", id}, {"state", state}, {"settings", {{"frame_start", 1}, {"frame_end", 10}}}});
    fs::create_directories(job_dir(id) / "frames");
    for (int i = 1; i <= count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "f_%06d.png", i);
      // Size and letter both depend on the number: frame 1 is 3000 times 'b', frame 2 is 6000
      // times 'c'. The sizes in a listing therefore show which content went under which name.
      write_bytes(job_dir(id) / "frames" / name, std::string(3000 * i, static_cast<char>('a' + i)));
    }
    // Each job also gets this partial file. No expected listing contains it, and for a job with
    // count 0 it is the only file in frames/, so it must not count as a frame there either.
    write_bytes(job_dir(id) / "frames" / "_tmp_000004.png", "half");
    return id;
  }
  fs::path save_body(const RawResponse& response) {
    // Each response is saved under the same name, so an archive has to be read before the next one
    // is saved.
    fs::path path = world_.root() / "download.zip";
    write_bytes(path, response.body);
    return path;
  }
  JobApiWorld world_;
};

TEST_F(DownloadTest, FramesOfAFinishedOrFailedJobComeAsAStoredZip) {
  for (bool zip64 : {false, true}) {
    force_zip64_for_tests(zip64);
    // A new job in each pass keeps the second pass from being served the archive built in the
    // first, which would leave the zip64 form untested.
    std::string id = job_with_frames("failed", 3);  // 3 of 10 frames
    auto response = world_.request("GET", "/v1/download/" + id);
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(response.header("Content-Type"), "application/zip");
    EXPECT_EQ(response.header("Content-Disposition"), "attachment; filename=\"zuva-" + id + "-frames.zip\"");
    EXPECT_EQ(response.header("Accept-Ranges"), "bytes");
    EXPECT_FALSE(response.has_header("Cache-Control"));
    EXPECT_EQ(read_zip_with_python(save_body(response)),
              "f_000001.png:3000:0:1980 f_000002.png:6000:0:1980 f_000003.png:9000:0:1980\n");
    // A second, independent reader. Comparing the position with 0 requires the output to start
    // with the success message, so a warning printed ahead of it fails the test too.
    EXPECT_EQ(run("unzip -tq " + save_body(response).string()).find("No errors detected"), 0u);
  }
  // Switched back so that later tests build archives in the ordinary form.
  force_zip64_for_tests(false);
}

TEST_F(DownloadTest, OnlyFinalJobsWithFramesDownload) {
  // One final state without frames, one state with frames that is not final, and one with neither.
  // The error names the state in each case, so a finished job without frames answers "job is
  // done".
  for (auto [state, frames] : {std::pair{"done", 0}, std::pair{"rendering", 2}, std::pair{"queued", 0}}) {
    std::string id = job_with_frames(state, frames);
    auto response = world_.request("GET", "/v1/download/" + id);
    EXPECT_EQ(response.status, 409);
    EXPECT_EQ(json_str(parse_body(response), "error"), std::string("job is ") + state);
  }
  EXPECT_EQ(world_.request("GET", "/v1/download/0123456789abcdef").status, 404);
}

// A scene may leave links in frames/ or beside the archive: the download
// takes regular files only and never reads or writes through a link.
TEST_F(DownloadTest, LinksNeverReachTheArchive) {
  fs::path secret = world_.root() / "secret";
  write_bytes(secret, "root:secret-hash");
  std::string id = job_with_frames("done", 1);
  // The name fits the frame pattern, so only the file type can keep this entry out.
  fs::create_symlink(secret, job_dir(id) / "frames" / "f_000002.png");
  // This sits where a build may put its temporary file. Writing through it would overwrite the
  // secret, which the last read of the file would reveal.
  fs::create_symlink(secret, job_dir(id) / "frames.zip.tmp");
  // The frame count in the status follows the same rule as the archive: the link is not counted.
  EXPECT_EQ(parse_body(world_.request("GET", "/v1/status/" + id))["frames_done"], 1);
  auto response = world_.request("GET", "/v1/download/" + id);
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(read_zip_with_python(save_body(response)), "f_000001.png:3000:0:1980\n");
  // Entries are stored uncompressed, so leaked text would appear unchanged in the body and a plain
  // search finds it.
  EXPECT_EQ(response.body.find("secret-hash"), std::string::npos);
  EXPECT_EQ(read_file(secret), "root:secret-hash");

  // A link in place of the archive, newer than every frame, is replaced, not served.
  fs::remove(job_dir(id) / "frames.zip");
  fs::create_symlink(secret, job_dir(id) / "frames.zip");
  // last_write_time follows links, so a freshness check that did the same would see the secret's
  // time, one hour past the frame, and take the link for a current archive.
  fs::last_write_time(secret,
                      fs::last_write_time(job_dir(id) / "frames" / "f_000001.png") + std::chrono::hours(1));
  auto again = world_.request("GET", "/v1/download/" + id);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(read_zip_with_python(save_body(again)), "f_000001.png:3000:0:1980\n");
  EXPECT_FALSE(fs::is_symlink(job_dir(id) / "frames.zip"));
  EXPECT_EQ(read_file(secret), "root:secret-hash");
}

TEST_F(DownloadTest, ArchiveIsReusedUntilAFrameIsNewer) {
  std::string id = job_with_frames("done", 2);
  ASSERT_EQ(world_.request("GET", "/v1/download/" + id).status, 200);
  fs::path archive = job_dir(id) / "frames.zip";
  // Marks the built archive: a rebuild replaces it (a new file), reuse keeps it.
  auto old_time = fs::last_write_time(archive);
  fs::last_write_time(archive, old_time + std::chrono::hours(1));
  // Read back rather than computed, since the file system may store the time with less precision
  // than was asked for.
  auto marked = fs::last_write_time(archive);
  ASSERT_EQ(world_.request("GET", "/v1/download/" + id).status, 200);
  EXPECT_EQ(fs::last_write_time(archive), marked);

  // One second past the mark makes the frame newer than the archive. Without this, frame times
  // would lie about an hour before the mark and the old archive would still count as fresh.
  fs::last_write_time(job_dir(id) / "frames" / "f_000002.png", marked + std::chrono::seconds(1));
  write_bytes(job_dir(id) / "frames" / "f_000003.png", "new frame");
  fs::last_write_time(job_dir(id) / "frames" / "f_000003.png", marked + std::chrono::seconds(1));
  auto rebuilt = world_.request("GET", "/v1/download/" + id);
  EXPECT_NE(fs::last_write_time(archive), marked);
  EXPECT_EQ(read_zip_with_python(save_body(rebuilt)),
            "f_000001.png:3000:0:1980 f_000002.png:6000:0:1980 f_000003.png:9:0:1980\n");
}

TEST_F(DownloadTest, SingleByteRangesAnswer206AndBadOnes416) {
  std::string id = job_with_frames("done", 1);
  auto whole = world_.request("GET", "/v1/download/" + id);
  uint64_t size = whole.body.size();
  // Both ends are inclusive. For a 416 case `first` and `last` are not looked at.
  struct Case {
    std::string range;
    int status;
    uint64_t first, last;
  };
  // An end past the archive is cut to size - 1, while a start at `size` already lies outside and
  // is refused. Suffix ranges, several ranges, another case of the unit, spaces and signs are
  // refused as well. The last number exceeds 64 bits and must not wrap round to a valid offset.
  const Case cases[] = {
      {"bytes=0-", 206, 0, size - 1},
      {"bytes=0-0", 206, 0, 0},
      {"bytes=10-20", 206, 10, 20},
      {"bytes=5-" + std::to_string(size + 100), 206, 5, size - 1},
      {"bytes=" + std::to_string(size) + "-", 416, 0, 0},
      {"bytes=-100", 416, 0, 0},
      {"bytes=5-2", 416, 0, 0},
      {"Bytes=0-10", 416, 0, 0},
      {"bytes=0-10,20-30", 416, 0, 0},
      {"bytes= 0-10", 416, 0, 0},
      {"bytes=+1-2", 416, 0, 0},
      {"bytes=99999999999999999999-", 416, 0, 0},
  };
  for (const auto& c : cases) {
    auto response =
        world_.request("GET", "/v1/download/" + id, "",
                       "cf-access-jwt-assertion: " + world_.assertion({{"common_name", "render-bot"}}) +
                           "\r\nRange: " + c.range + "\r\n");
    ASSERT_EQ(response.status, c.status) << c.range;
    if (c.status == 206) {
      EXPECT_EQ(response.header("Content-Range"), "bytes " + std::to_string(c.first) + "-" +
                                                      std::to_string(c.last) + "/" + std::to_string(size));
      // Both ends count, hence the + 1: 10-20 is 20 - 10 + 1 = 11 bytes.
      EXPECT_EQ(response.body, whole.body.substr(c.first, c.last - c.first + 1)) << c.range;
    } else {
      EXPECT_EQ(json_str(parse_body(response), "error"), "bad range");
    }
  }
  // Called directly because an archive is never empty. With a size of 0 there is no first byte to
  // serve, so even an open range from 0 yields nothing.
  EXPECT_FALSE(parse_range_header("bytes=0-", 0));
}

}  // namespace
