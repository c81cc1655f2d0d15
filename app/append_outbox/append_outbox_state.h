// The lock that orders every change of the append outbox's files.
#pragma once

#include "platform/poisonable_mutex.h"

namespace tesselin::append_outbox {

// Guards no data of its own; the outbox files are what it keeps in order.
struct OstrelAppendOutboxState {
  platform::PoisonableMutex<> lock;
};

}  // namespace tesselin::append_outbox
