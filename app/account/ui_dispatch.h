// Hands work from worker threads back to the UI thread: postToUi queues a task on the UI loop
// that initUiDispatch named. Used by the account client, Google sign-in, the update check and the
// application core.
#ifndef APP_ACCOUNT_UI_DISPATCH_H_
#define APP_ACCOUNT_UI_DISPATCH_H_

#include <functional>

namespace tvl {

class UiLoop;

// UI thread: sets the loop that receives posts (null: none). The owner clears it before the loop
// goes away.
void initUiDispatch(UiLoop* loop);

// Any thread: runs `task` on the UI loop later; without a loop the task is dropped unrun and the
// answer is false.
bool postToUi(std::function<void()> task);

}  // namespace tvl

#endif  // APP_ACCOUNT_UI_DISPATCH_H_
