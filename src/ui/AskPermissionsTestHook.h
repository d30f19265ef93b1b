#pragma once

#include <QString>

class QMessageBox;
class TfrmAppQueryDlg;

namespace vq {

// The folder that VAQUOR_TEST_PROMPT_DIR names when it belongs to this user and nobody
// else may write to it; empty otherwise (the test hooks are then off).
QString TestAnswerFolder();

// A way for end-to-end tests to answer the permission prompt of a running program, which
// they can not click. Off unless VAQUOR_TEST_PROMPT_DIR names a folder that belongs to this
// user and that nobody else may write to. Then each prompt, once open, writes
// "<folder>/<file name>.asked" (holding the application's path), and answers itself as
// soon as "<folder>/<file name>.answer" holds "allow" or "block" (the answer file is removed
// when it is taken). It can do nothing a user at the screen could not.
void WatchPromptForTest(TfrmAppQueryDlg* dialog);

// The same for the front end's message boxes: the n-th box of the run (from 1), once
// open, writes "<folder>/message-<n>.shown" (holding its text) and presses OK as soon as
// "<folder>/message-<n>.answer" exists.
void WatchMessageBoxForTest(QMessageBox* box);

} // namespace vq
