// The process-wide marker of the host's UI thread (the main thread).
//
// The host calls SetMainThread once, on its UI thread, at process start;
// IsMainThread then tells any thread whether it is that one. Calls that must
// run on the UI thread, or must not, check it. A second SetMainThread, or an
// IsMainThread before the first, is a fault of the host's start-up order and
// stops the process.
#ifndef DESKTOP_WIN_APPLICATION_MAINTHREAD_H_
#define DESKTOP_WIN_APPLICATION_MAINTHREAD_H_

namespace syncer {

void SetMainThread();
bool IsMainThread();

}  // namespace syncer

#endif  // DESKTOP_WIN_APPLICATION_MAINTHREAD_H_
