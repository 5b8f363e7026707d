#pragma once
// The async runtime kit in one include: runtime and tasks, cancellation
// tokens, channels, one-shot, watch cell, Notify, semaphore and locks,
// select and timeout.

#include "base/rt/cancel.h"
#include "base/rt/channel.h"
#include "base/rt/notify.h"
#include "base/rt/oneshot.h"
#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "base/rt/sync.h"
#include "base/rt/timings.h"
#include "base/rt/watch.h"
