/*
 * Resolves a repository file to a path in the local hub cache, downloading it only when the
 * snapshot entry is absent. fetch_file checks cached_file first, then creates the blobs and
 * snapshot folders and streams the body through transfer: on_body writes into a temporary file and
 * on_header records etags in the shared Download record. After fsync and close, the file is
 * renamed to a blob named by a sanitised etag and linked from the snapshot, or, with no usable
 * etag, renamed straight into the snapshot. Temporary names take a random suffix from one
 * generator shared by all threads under a mutex.
 */
#include "zavmir_embed_core/hub.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>

namespace zavmir_embed_core::hub {
namespace fs = std::filesystem;
namespace {

EmbedError hub_err(std::string d) { return EmbedError::hub(std::move(d)); }

// Sixteen hex digits from one 64-bit draw; the mutex serialises every caller's use of the single
// shared generator.
std::string random_suffix() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}

// An etag usable as a blob file name: quotes and a weak marker stripped, then only
// [0-9A-Za-z_-] allowed.
std::optional<std::string> blob_name_from_etag(std::string etag) {
  // The weak marker sits outside the quotes, so it is stripped first: W/"abc-1" gives abc-1. An
  // empty result, more than 128 characters, or any other character such as a dot or slash gives no
  // name.
  if (etag.rfind("W/", 0) == 0) etag.erase(0, 2);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"')
    etag = etag.substr(1, etag.size() - 2);
  if (etag.empty() || etag.size() > 128) return std::nullopt;
  for (char c : etag)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return std::nullopt;
  return etag;
}

// One transfer's state, handed to both curl callbacks as their user pointer.
struct Download {
  int fd = -1;
  // Set by on_body; transfer reports this write error ahead of curl's own abort code.
  bool write_failed = false;
  int write_errno = 0;
  std::string linked_etag;  // X-Linked-Etag of any response (large files behind a redirect)
  std::string first_etag;   // ETag of the first response
};

// write may take fewer bytes than offered, so it loops, and EINTR retries. Returning anything but
// total makes curl stop the transfer with an error.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* d = static_cast<Download*>(user);
  size_t total = size * count;
  size_t done = 0;
  while (done < total) {
    ssize_t w = ::write(d->fd, data + done, total - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      d->write_failed = true;
      d->write_errno = errno;
      return 0;  // makes curl abort the transfer
    }
    done += static_cast<size_t>(w);
  }
  return total;
}

// Called for each header line of every response in a redirect chain; the status line and the blank
// end line have no colon and are skipped. Names are lowercased to match case-insensitively, and
// values lose leading blanks and trailing CR/LF. The last X-Linked-Etag seen wins, while ETag is
// kept only from the first response.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* d = static_cast<Download*>(user);
  std::string line(data, size * count);
  auto colon = line.find(':');
  if (colon == std::string::npos) return size * count;
  std::string name = line.substr(0, colon);
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string value = line.substr(colon + 1);
  auto first = value.find_first_not_of(" \t");
  auto last = value.find_last_not_of(" \t\r\n");
  value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
  if (name == "x-linked-etag")
    d->linked_etag = value;
  else if (name == "etag" && d->first_etag.empty())
    d->first_etag = value;
  return size * count;
}

// curl_global_init must run once before any handle exists; call_once makes concurrent first
// callers wait for it.
void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// stat follows symlinks, so a snapshot link counts only when its blob target exists as a regular
// file.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Transfers `url` into the open file `d.fd`; an error text on failure.
std::optional<std::string> transfer(const std::string& url, Download& d) {
  ensure_curl_initialised();
  CURL* curl = curl_easy_init();
  if (!curl) return std::string("cannot create a transfer handle");
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Only http and https are accepted, for the first request and for every redirect.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // No signals for timeouts, which matters when transfers run on several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // Aborts when below 1 byte per second for 60 seconds; there is no overall time limit, so a slow
  // but steady large file completes.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "zavmir_native-embed/1");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &d);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &d);
  // The header list must outlive the transfer.
  curl_slist* headers = nullptr;
  // Sent as a bearer token only when HF_TOKEN is set and non-empty.
  if (const char* token = std::getenv("HF_TOKEN"); token && *token) {
    headers = curl_slist_append(nullptr, (std::string("Authorization: Bearer ") + token).c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  }
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // The status is read before cleanup frees the handle; the header list is freed only after the
  // transfer.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  // Write failure first, then a curl error (its buffer text preferred), then any non-2xx status,
  // since curl completes normally on a 404.
  if (d.write_failed)
    return std::string("cannot write the download: ") + std::strerror(d.write_errno);
  if (rc != CURLE_OK) return std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  if (status < 200 || status >= 300) return "HTTP status " + std::to_string(status);
  return std::nullopt;
}

// Atomically places a symlink `link` -> `target` (an existing link is replaced).
std::optional<std::string> place_symlink(const std::string& target, const std::string& link) {
  // The link is made under a temporary name and renamed over `link`, so an existing link is
  // replaced in one step; on rename failure the temporary link is removed.
  std::string tmp = link + "." + random_suffix() + ".tmp";
  if (::symlink(target.c_str(), tmp.c_str()) != 0) return std::string(std::strerror(errno));
  if (::rename(tmp.c_str(), link.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::string(std::strerror(e));
  }
  return std::nullopt;
}

}  // namespace

// HF_HOME wins over HOME, and only non-empty values count.
Result<HubConfig> config_from_env() {
  HubConfig cfg;
  const char* hf_home = std::getenv("HF_HOME");
  if (hf_home && *hf_home) {
    cfg.cache_dir = std::string(hf_home) + "/hub";
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home)
      return support::err(
          EmbedError::config("cannot locate the model cache: HF_HOME and HOME are unset"));
    cfg.cache_dir = std::string(home) + "/.cache/huggingface/hub";
  }
  const char* endpoint = std::getenv("HF_ENDPOINT");
  cfg.endpoint = endpoint && *endpoint ? endpoint : kDefaultEndpoint;
  while (!cfg.endpoint.empty() && cfg.endpoint.back() == '/') cfg.endpoint.pop_back();
  return cfg;
}

// Each slash becomes two dashes: "BAAI/bge-small-en-v1.5" gives
// "{cache}/models--BAAI--bge-small-en-v1.5".
std::string repo_dir(const HubConfig& cfg, const std::string& repo_id) {
  std::string folder = "models--";
  for (std::size_t i = 0; i < repo_id.size(); ++i) {
    if (repo_id[i] == '/')
      folder += "--";
    else
      folder += repo_id[i];
  }
  return cfg.cache_dir + "/" + folder;
}

std::optional<std::string> cached_file(const HubConfig& cfg, const std::string& repo_id,
                                       const std::string& revision, const std::string& file) {
  std::string path = repo_dir(cfg, repo_id) + "/snapshots/" + revision + "/" + file;
  if (is_regular_file(path)) return path;
  return std::nullopt;
}

Result<std::string> fetch_file(const HubConfig& cfg, const std::string& repo_id,
                               const std::string& revision, const std::string& file) {
  if (auto path = cached_file(cfg, repo_id, revision, file)) return *path;
  const std::string repo = repo_dir(cfg, repo_id);
  const std::string blobs = repo + "/blobs";
  const std::string snapshot = repo + "/snapshots/" + revision;
  std::error_code ec;
  // Existing folders are not an error; the snapshot folder is tried only if blobs succeeded, so ec
  // holds the first failure.
  fs::create_directories(blobs, ec);
  if (!ec) fs::create_directories(snapshot, ec);
  if (ec)
    return support::err(hub_err("cannot create cache folders under " + repo + ": " + ec.message()));

  // For example {endpoint}/{org}/{name}/resolve/{revision}/{file}.
  const std::string url = cfg.endpoint + "/" + repo_id + "/resolve/" + revision + "/" + file;
  const std::string tmp = blobs + "/" + random_suffix() + ".incomplete";
  Download d;
  // O_EXCL guarantees the random name never opens an existing file.
  d.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (d.fd < 0) return support::err(hub_err("cannot create " + tmp + ": " + std::strerror(errno)));
  std::optional<std::string> failure = transfer(url, d);
  // fsync runs only after a successful transfer; close always runs, and its error is kept only
  // when nothing failed earlier. Any failure removes the temporary file.
  if (!failure && ::fsync(d.fd) != 0)
    failure = std::string("fsync failed: ") + std::strerror(errno);
  if (::close(d.fd) != 0 && !failure)
    failure = std::string("close failed: ") + std::strerror(errno);
  if (failure) {
    ::unlink(tmp.c_str());
    return support::err(hub_err("download of " + url + " failed: " + *failure));
  }

  const std::string final_path = snapshot + "/" + file;
  std::optional<std::string> blob =
      blob_name_from_etag(d.linked_etag.empty() ? d.first_etag : d.linked_etag);
  if (!blob) {
    // No usable etag: the snapshot entry holds the contents itself.
    if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      return support::err(
          hub_err("cannot move the download to " + final_path + ": " + std::strerror(e)));
    }
    return final_path;
  }
  const std::string blob_path = blobs + "/" + *blob;
  // The blob is placed before the link, so if linking fails the blob remains in blobs.
  if (::rename(tmp.c_str(), blob_path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return support::err(
        hub_err("cannot move the download to " + blob_path + ": " + std::strerror(e)));
  }
  // The target is relative to snapshots/{revision}, two levels below the repository folder.
  if (auto e = place_symlink("../../blobs/" + *blob, final_path))
    return support::err(hub_err("cannot link " + final_path + ": " + *e));
  return final_path;
}

}  // namespace zavmir_embed_core::hub
