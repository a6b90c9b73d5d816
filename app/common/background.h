#pragma once
// Running work off the UI thread and postponing steps to a later turn of the UI thread.

#include <QPointer>
#include <QString>
#include <functional>
#include <stop_token>

class QDialog;
class QObject;
class QWidget;

namespace vemra::ui {

// Starts fn as a background task and returns at once. Replaceable (tests may run tasks inline).
extern std::function<void(std::function<void()>)> runBackground;

// Starts fn on the one background thread that runs such tasks one after another, in the order
// they were given: for writes the window need not wait for, where a later one must land after an
// earlier one (the configuration, the group last shown, closing the catalogue written to).
void runInOrder(std::function<void()> fn);
// Waits for every task given to runInOrder so far.
void finishInOrder();

// Starts fn as a background task that gets a processor only when no other work wants it: for
// checks nobody waits for, so they never slow down what the user does meanwhile. Its stop token
// is requested when the program ends, which then waits for fn: fn must return soon after.
void runWhenIdle(std::function<void(std::stop_token)> fn);

// Runs fn on the UI thread after the event being handled now is completely handled; dropped when
// context is destroyed first.
void runLater(QObject* context, std::function<void()> fn);

// Hands fn from any thread to the UI thread, where it runs only if the guarded object is still
// alive. The step goes through the application object, which outlives every screen, and the guard
// is tested on the UI thread: a screen deleted after the post is never touched. The guard is made
// on the UI thread, before the work starts, and only copied elsewhere.
void postToUi(std::function<void()> fn);
template <class T>
void onUiThread(const QPointer<T>& guard, std::function<void()> fn) {
  postToUi([guard, fn = std::move(fn)] {
    if (guard) fn();
  });
}

// How many tasks given to runBackground, runInOrder, runWhenIdle or wrapped by countedTask have
// not ended yet: a test that waits for a result knows by it whether the program is still at work
// or has finished without the result.
int unfinishedTasks();
// fn, counted among the unfinished tasks from now until it returns: for pools of their own.
std::function<void()> countedTask(std::function<void()> fn);

// A modal wait dialog without buttons that the user can't close: the message as its title and an
// endless progress bar. Shown at once; the caller deletes it when the work ends.
QDialog* busy(QWidget* window, const QString& message);

}  // namespace vemra::ui
