#include "dashboard/job_views.h"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "dashboard/job_view.h"
#include "jobs/jobs.h"
#include "os/file_sizes.h"
#include "runtime/app.h"

// One job's view and what it was built from; never changed once made.
struct JobViewList::Kept {
  std::vector<std::optional<FileStamp>> stamps;
  std::optional<Json> job;  // none: no readable job.json
  Json view;
  std::string text;  // json_compact(view)
  bool reusable = false;
  // What the store's order and queue need of the job.
  double created = 0;
  bool queued = false;
};

namespace {
// The files of a job folder that its view is read from.
const std::vector<std::string>& source_names() {
  static const std::vector<std::string> names{"job.json", "progress.json", "render.log", "frames"};
  return names;
}

// The kernel stamps file times from a clock that advances in ticks (of a few
// milliseconds, or whole seconds on some file systems), so a change within
// the tick of the last one may leave every stamp as it was. A view is kept
// only once its files have been still for longer than that.
constexpr double settle_seconds = 2;

using KeptView = JobViewList::Kept;

// The views of one job store by job id.
struct KeptViews {
  fs::path jobs_folder;
  std::unordered_map<std::string, std::shared_ptr<const KeptView>> by_id;
};

// The views of the last call. Never destroyed: request threads may still
// build states while the process exits.
struct KeptStore {
  std::mutex lock;  // guards `views`; what it points to is read without it
  std::shared_ptr<const KeptViews> views = std::make_shared<KeptViews>();
};
KeptStore& kept_store() {
  static auto* store = new KeptStore;
  return *store;
}

int64_t nanoseconds(double seconds) { return static_cast<int64_t>(seconds * 1e9); }

std::shared_ptr<const KeptView> view_of(const std::string& id, const KeptViews& before, int64_t settled_ns) {
  // Stamps first: a change after them gives new stamps next time.
  auto stamps = file_stamps_in(job_dir(id), source_names());
  if (auto kept = before.by_id.find(id);
      kept != before.by_id.end() && kept->second->reusable && kept->second->stamps == stamps)
    return kept->second;
  auto made = std::make_shared<KeptView>();
  made->stamps = std::move(stamps);
  made->job = load_job(id);
  if (made->job) {
    made->view = job_view(*made->job, std::nullopt);
    made->text = json_compact(made->view);
    made->created = job_created(*made->job);
    made->queued = json_str(*made->job, "state") == "queued";
  }
  made->reusable = std::all_of(made->stamps.begin(), made->stamps.end(),
                               [&](const auto& stamp) { return !stamp || stamp->changed_ns < settled_ns; }) &&
                   !(made->job && job_view_follows_clock(*made->job));
  return made;
}

// Runs work(i) for every i below count. Each job's view stats a few files
// (and reads them when they changed), so a large store is shared out among
// a few threads. A failure inside a thread is raised again on the caller's.
template <class Work>
void for_each_index(size_t count, const Work& work) {
  size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  workers = std::min(workers, (count + 99) / 100);  // a small store stays on this thread
  auto share = [&](size_t first, size_t step) {
    for (size_t i = first; i < count; i += step) work(i);
  };
  if (workers <= 1) return share(0, 1);
  std::vector<std::exception_ptr> failures(workers);
  std::vector<std::thread> threads;
  for (size_t w = 1; w < workers; ++w) {
    threads.emplace_back([&, w] {
      try {
        share(w, workers);
      } catch (...) {
        failures[w] = std::current_exception();
      }
    });
  }
  try {
    share(0, workers);
  } catch (...) {
    failures[0] = std::current_exception();
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}
}  // namespace

const Json& JobViewList::view(size_t i) const {
  const Entry& entry = entries_[i];
  return entry.placed ? *entry.placed : entry.kept->view;
}

std::string JobViewList::compact_text() const {
  std::string text = "[";
  for (const Entry& entry : entries_) {
    if (text.size() > 1) text += ',';
    text += entry.placed ? json_compact(*entry.placed) : entry.kept->text;
  }
  return text + "]";
}

Json JobViewList::to_json() const {
  Json views = Json::array();
  for (size_t i = 0; i < size(); ++i) views.push_back(view(i));
  return views;
}

JobViewList all_job_views() {
  KeptStore& store = kept_store();
  std::shared_ptr<const KeptViews> before;
  {
    std::lock_guard guard(store.lock);
    before = store.views;
  }
  if (before->jobs_folder != app().jobs) before = std::make_shared<KeptViews>();
  const int64_t settled_ns = nanoseconds(now_secs() - settle_seconds);
  std::vector<std::string> ids = job_folder_ids();
  std::vector<std::shared_ptr<const KeptView>> views(ids.size());
  for_each_index(ids.size(), [&](size_t i) { views[i] = view_of(ids[i], *before, settled_ns); });

  auto after = std::make_shared<KeptViews>();
  after->jobs_folder = app().jobs;
  after->by_id.reserve(ids.size());
  std::vector<size_t> order;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (views[i]->reusable) after->by_id.emplace(ids[i], views[i]);
    if (views[i]->job) order.push_back(i);
  }
  {
    std::lock_guard guard(store.lock);
    store.views = std::move(after);
  }

  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return views[a]->created < views[b]->created; });
  // Places go by the records' ids: jobs that share one share the first one's place.
  std::map<std::string, int64_t> queue;
  int64_t places = 0;
  for (size_t i : order) {
    if (views[i]->queued) queue.emplace(views[i]->view["id"].get<std::string>(), ++places);
  }
  JobViewList list;
  list.entries_.reserve(order.size());
  for (size_t i : order) {
    JobViewList::Entry& entry = list.entries_.emplace_back(JobViewList::Entry{views[i], std::nullopt});
    if (auto place = queue.find(views[i]->view["id"].get<std::string>()); place != queue.end()) {
      entry.placed = views[i]->view;
      (*entry.placed)["queue_pos"] = place->second;
    }
  }
  return list;
}

void forget_kept_job_views_for_tests() {
  KeptStore& store = kept_store();
  std::lock_guard guard(store.lock);
  store.views = std::make_shared<KeptViews>();
}
