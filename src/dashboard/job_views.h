// The JobView of every job in the store, as the dashboard state lists them.
// A view is kept between calls, with its compact JSON text, and used again
// while the files it is built from keep their stamps (job.json,
// progress.json, render.log and the frames folder, whose entries change as
// frames land), so that an unchanged job costs a few stats and no file
// reads; the answer is the one a fresh build gives. Any thread; calls may
// overlap.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/util.h"

// The views of one call, in the order of all_jobs (oldest `created` first,
// ties in listing order), each with its place in the queue: 1 for the oldest
// queued job. It holds the kept views it lists.
class JobViewList {
 public:
  struct Kept;  // one job's view as kept between calls

  size_t size() const { return entries_.size(); }
  const Json& view(size_t i) const;
  // The array of views as json_compact writes it, from the kept texts.
  std::string compact_text() const;
  Json to_json() const;

 private:
  friend JobViewList all_job_views();
  struct Entry {
    std::shared_ptr<const Kept> kept;
    std::optional<Json> placed;  // the view with its queue place, for a job in the queue
  };
  std::vector<Entry> entries_;
};

JobViewList all_job_views();

// Tests only: the next call builds every view afresh.
void forget_kept_job_views_for_tests();
