#include "shell/server/admin_room.h"

namespace {

thread_local WaitingConnection* tOldest = nullptr;
thread_local WaitingConnection* tNewest = nullptr;

}  // namespace

WaitingConnection::WaitingConnection(std::function<void()> close) : close_(std::move(close)) {
  older_ = tNewest;
  if (older_ != nullptr) older_->newer_ = this;
  tNewest = this;
  if (tOldest == nullptr) tOldest = this;
}

WaitingConnection::~WaitingConnection() {
  if (!listed_) return;
  if (older_ != nullptr) older_->newer_ = newer_;
  if (newer_ != nullptr) newer_->older_ = older_;
  if (tOldest == this) tOldest = newer_;
  if (tNewest == this) tNewest = older_;
}

bool closeLongestWaiting() {
  WaitingConnection* oldest = tOldest;
  if (oldest == nullptr) return false;
  // Off the list before the close: the next call must find the next one, and the session
  // lets go of its guard only when it resumes.
  tOldest = oldest->newer_;
  if (tOldest != nullptr) tOldest->older_ = nullptr;
  if (tNewest == oldest) tNewest = nullptr;
  oldest->listed_ = false;
  oldest->older_ = oldest->newer_ = nullptr;
  oldest->close_();
  return true;
}
