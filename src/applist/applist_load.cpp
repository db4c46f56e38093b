// The application-list loaders: one list file, or the common list and every OEM list of a
// directory, into the driver's store between load-start and load-finish.
#include <cstdio>
#include <cstring>

#include "channel/channel.h"
#include "common/debug_log.h"
#include "os/helpers.h"
#include "applist/applist.h"
#include "pattern/container.h"
#include "qzwfpapi.h"

namespace applist {

using namespace pattern;  // the containers and their reader
namespace {

constexpr std::int32_t kNoMemory = QZ_CFW_E_NO_MEMORY;
constexpr const char* kOemFilePattern = "*.ptn";

// A container read by ReadPatternFile, freed on scope exit.
class ListImage {
 public:
  explicit ListImage(const char* path) : status_(ReadPatternFile(path, &header_, &format_, &image_, &size_)) {}
  ~ListImage() { os::HeapFreeBlock(image_); }
  ListImage(const ListImage&) = delete;
  ListImage& operator=(const ListImage&) = delete;

  std::int32_t status() const { return status_; }
  std::uint32_t versionWord() const { return header_->versionWord; }
  std::uint32_t count() const { return header_->count; }
  // The i-th part as a descriptor for GetPatternSubPart.
  QZ_CFW_PATTERN_SUBPART part(std::uint32_t i) const {
    QZ_CFW_PATTERN_SUBPART d{};
    d.entry = *PatternEntry(image_, kHeader2Size, i);
    d.image = image_;
    d.fileSize = size_;
    return d;
  }

 private:
  QZ_CFW_PATTERN_FILE_HEADER* header_ = nullptr;
  std::uint16_t format_ = 0;
  std::uint8_t* image_ = nullptr;
  std::uint32_t size_ = 0;
  std::int32_t status_;
};

// Opens part i and hands its items to the driver: the part's status.
std::int32_t LoadPart(const ListImage& list, std::uint32_t i, std::uint16_t platformMask, std::int32_t kindMask,
                      bool& addFailed) {
  QZ_CFW_PATTERN_SUBPART part = list.part(i);
  addFailed = false;
  std::int32_t status = GetPatternSubPart(&part, QZ_CFW_PATTERN_ENTRY_APPLIST);
  if (status != 0) return status;
  status = addAppListPatterns(part.header, part.body, platformMask, kindMask, &CallBackReturnItem, 0);
  addFailed = status != 0;
  return status;
}

// One node of the loader's file list, a block of the process heap.
struct FileNode {
  char path[os::MAX_PATH + 1];
  bool tooLong;  // the path did not fit; no file of that name can be opened
  FileNode* next;
};

FileNode* NewNode(const char* first, const char* second) {
  auto* node = static_cast<FileNode*>(os::HeapAllocZero(sizeof(FileNode)));
  if (node == nullptr) return nullptr;
  int n = std::snprintf(node->path, sizeof node->path, "%s%s", first, second);
  node->tooLong = n < 0 || static_cast<std::size_t>(n) > os::MAX_PATH;
  return node;
}

void FreeNodes(FileNode* node) {
  while (node != nullptr) {
    FileNode* next = node->next;
    os::HeapFreeBlock(node);
    node = next;
  }
}

// The common path, then every OEM match in the order the directory search returns them; null
// when a node cannot be allocated (logged, nothing kept).
FileNode* BuildFileList(const char* commonPath, const char* oemDirectory) {
  FileNode* head = NewNode(commonPath, "");
  if (head == nullptr) {
    QZ_TRACE(DBG_LEVEL_ERROR, "[qzCfwAppListLoadPatternFileEx] qzCfwAlloc failed");
    return nullptr;
  }
  if (oemDirectory == nullptr) return head;
  char pattern[os::MAX_PATH + 1];
  std::snprintf(pattern, sizeof pattern, "%s%s", oemDirectory, kOemFilePattern);
  os::WIN32_FIND_DATAA found{};
  os::HANDLE search = os::files().FindFirstFileA(pattern, &found);
  if (search == nullptr || search == os::invalidHandle()) return head;
  FileNode* tail = head;
  do {
    found.cFileName[sizeof found.cFileName - 1] = '\0';
    FileNode* node = NewNode(oemDirectory, found.cFileName);
    if (node == nullptr) {
      QZ_TRACE(DBG_LEVEL_ERROR, "[qzCfwAppListLoadPatternFileEx] qzCfwAlloc failed");
      os::files().FindClose(search);
      FreeNodes(head);
      return nullptr;
    }
    tail->next = node;
    tail = node;
  } while (os::files().FindNextFileA(search, &found));
  os::files().FindClose(search);
  return head;
}

// What loading one file of the Ex loader came to.
struct FileResult {
  std::int32_t status;
  bool stop;  // the common file failed: nothing more is loaded
};

FileResult LoadListFile(const FileNode& node, bool common, std::uint16_t platformMask, std::int32_t kindMask,
                        std::uint32_t& finishVersion) {
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwAppListLoadPatternFileEx] Read applist pattern file (%s)", node.path);
  ListImage list(node.tooLong ? nullptr : node.path);
  if (list.status() < 0) {
    QZ_TRACE(DBG_LEVEL_ERROR, "[qzCfwAppListLoadPatternFileEx] ReadPatternFile() error (%d): %s", list.status(),
             node.path);
    return {list.status(), common};
  }
  std::int32_t status = list.status();
  bool notLoaded = false;
  for (std::uint32_t i = 0; i < list.count(); ++i) {
    bool addFailed;
    status = LoadPart(list, i, platformMask, kindMask, addFailed);
    if (!addFailed) continue;
    QZ_TRACE(DBG_LEVEL_ERROR, "[qzCfwAppListLoadPatternFileEx] addAppListPatterns() error (%d): %s", status, node.path);
    if (common) return {status, true};
    notLoaded = true;
  }
  if (notLoaded) return {status, false};
  if (common) {
    finishVersion = list.versionWord();
    QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwAppListLoadPatternFileEx] Common AppList loaded (ver=%d): %s", finishVersion,
             node.path);
  } else {
    QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwAppListLoadPatternFileEx] OEM AppList loaded (ver=%d): %s", list.versionWord(),
             node.path);
  }
  return {status, false};
}

// Ends the load bracket. A load whose finish the driver did not take leaves the store loading,
// so it has failed even when every item went in.
std::int32_t finishLoad(std::int32_t status, std::uint32_t finishVersion) {
  std::int32_t finished = qzCfwAppListLoadFinish(finishVersion);
  return status == 0 ? finished : status;
}

}  // namespace

}  // namespace applist

using namespace applist;

extern "C" QZ_API std::int32_t QZ_CALL qzCfwAppListLoadPatternFile(const char* path) {
  if ((channel::g_DisableFlag & 1) != 0) return 0;
  QZ_TRACE(DBG_LEVEL_INFO, "[qzCfwAppListLoadPatternFile] path=%s", path != nullptr ? path : "unloading");
  if (path == nullptr) return qzCfwAppListAllDelete();
  std::int32_t kindMask = ReadAppListKindMask();
  ListImage list(path);
  if (list.status() < 0) return list.status();
  std::uint32_t finishVersion = list.versionWord();
  std::int32_t status = qzCfwAppListLoadStart();
  if (status < 0) return status;
  std::uint16_t platformMask = GetAppListOsMask();
  for (std::uint32_t i = 0; i < list.count(); ++i) {
    bool addFailed;
    status = LoadPart(list, i, platformMask, kindMask, addFailed);
    if (status != 0) finishVersion = 0;
    if (addFailed) break;
  }
  return finishLoad(status, finishVersion);
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwAppListLoadPatternFileEx(const char* commonPath, const char* oemDirectory) {
  QZ_TRACE(DBG_LEVEL_INFO, "[qzCfwAppListLoadPatternFileEx] path=%s,dir=%s",
           commonPath != nullptr ? commonPath : "unloading", oemDirectory != nullptr ? oemDirectory : "unloading");
  if (commonPath == nullptr) return qzCfwAppListAllDelete();
  FileNode* files = BuildFileList(commonPath, oemDirectory);
  if (files == nullptr) return kNoMemory;
  std::int32_t kindMask = ReadAppListKindMask();
  std::uint16_t platformMask = GetAppListOsMask();
  std::int32_t status = qzCfwAppListLoadStart();
  if (status < 0) {
    FreeNodes(files);
    return status;
  }
  std::uint32_t finishVersion = 0;
  for (FileNode* node = files; node != nullptr; node = node->next) {
    FileResult r = LoadListFile(*node, node == files, platformMask, kindMask, finishVersion);
    status = r.status;
    if (r.stop) break;
  }
  FreeNodes(files);
  return finishLoad(status, finishVersion);
}
