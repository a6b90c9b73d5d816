#pragma once
// The changes a user makes to the catalogue in one window, as steps of that window's undo history.
// Each step writes only the values it changes, so undoing it never overwrites what another window,
// another program or a synchronisation wrote to other values meanwhile.

#include <QString>
#include <QUndoCommand>
#include <QUndoStack>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/store/store.h"

namespace vemra::ui {

// One value of a product before and after a change (an absent value: none).
struct ValueChange {
  std::string key;
  AttrValue before;
  AttrValue after;
};

// What a change does to one product: its name (when it changes) and the values that change.
struct ProductDelta {
  int64_t id = 0;
  int64_t groupID = 0;
  std::optional<std::pair<std::string, std::string>> name;  // before, after
  std::vector<ValueChange> values;

  bool empty() const { return !name && values.empty(); }
  // The changes from a product of a group to a new name and values (absent: cleared); keys not
  // in `after` are left alone.
  static ProductDelta between(const Product& product, int64_t groupID, const std::string& name,
                              const std::vector<AttrMap::Entry>& after);
  // Writes one side of the change (after, or before when undoing).
  Status write(Store& store, bool forward) const;
  // Gives a copy of the product the values of one side.
  void applyTo(Product& product, bool forward) const;
};

// A step of the undo history: does, undoes and redoes itself against the store, then lets the
// screen follow. A step whose write fails is reported and leaves the history.
class StoreStep : public QUndoCommand {
 public:
  // do_ runs on the first redo and on every later redo; undo_ on every undo. follow gets true
  // after a redo, false after an undo; first tells the first redo (the user's own action) apart.
  using Write = std::function<Status()>;
  using Follow = std::function<void(bool forward, bool first)>;
  using Report = std::function<void(const Error&)>;

  StoreStep(const QString& text, Write redoWrite, Write undoWrite, Follow follow, Report report);

  void redo() override;
  void undo() override;
  // Does the step and puts it on the stack; false when it failed (it then stays off the stack).
  static bool push(QUndoStack* stack, StoreStep* step);

 private:
  void run(const Write& write, bool forward);

  Write redo_;
  Write undo_;
  Follow follow_;
  Report report_;
  bool first_ = true;
  std::shared_ptr<bool> failed_ = std::make_shared<bool>(false);
};

}  // namespace vemra::ui
