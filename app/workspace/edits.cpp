/*
 * Works out what an edit changes in a product and carries it to the store as undoable steps. A
 * delta keeps both sides of each changed value, so the same data serves writing, undoing and
 * updating a product in memory. The undo stack drives a step: pushing it performs the first redo,
 * the write comes first, and the screen follows only if it succeeded.
 */
#include "app/workspace/edits.h"

#include "core/fields/fields.h"

namespace vemra::ui {

ProductDelta ProductDelta::between(const Product& product, int64_t groupID, const std::string& name,
                                   const std::vector<AttrMap::Entry>& after) {
  ProductDelta delta;
  delta.id = product.ID;
  delta.groupID = groupID;
  if (name != product.Name) delta.name = std::make_pair(product.Name, name);
  for (const auto& [key, value] : after) {
    const AttrValue* stored = product.Attrs.find(key);
    AttrValue before = stored ? *stored : AttrValue{};
    // Kind and formatted text must both match: two values of different kinds that look alike still
    // count as a change.
    if (before.index() == value.index() && FormatValue(before) == FormatValue(value)) continue;
    delta.values.push_back({key, std::move(before), value});
  }
  return delta;
}

Status ProductDelta::write(Store& store, bool forward) const {
  if (!name && values.size() == 1) return store.SetAttr(id, values[0].key, forward ? values[0].after : values[0].before);
  if (name && values.empty()) return store.SetName(id, forward ? name->second : name->first);
  // More than one change (a card, a name that filled other cells): one transaction, so a failure
  // part-way leaves the product as it was.
  ProductWrite write;
  write.ID = id;
  if (name) write.Name = forward ? name->second : name->first;
  for (const auto& v : values) write.Values.emplace_back(v.key, forward ? v.after : v.before);
  return store.WriteProducts({write});
}

void ProductDelta::applyTo(Product& product, bool forward) const {
  // A product the delta is not about is left as it is.
  if (product.ID != id) return;
  if (name) product.Name = forward ? name->second : name->first;
  for (const auto& v : values) product.Attrs.set(v.key, forward ? v.after : v.before);
}

StoreStep::StoreStep(const QString& text, Write redoWrite, Write undoWrite, Follow follow, Report report)
    : QUndoCommand(text),
      redo_(std::move(redoWrite)),
      undo_(std::move(undoWrite)),
      follow_(std::move(follow)),
      report_(std::move(report)) {}

bool StoreStep::push(QUndoStack* stack, StoreStep* step) {
  std::shared_ptr<bool> failed = step->failed_;  // the stack deletes a step that failed
  stack->push(step);
  return !*failed;
}

void StoreStep::redo() { run(redo_, true); }
void StoreStep::undo() { run(undo_, false); }

void StoreStep::run(const Write& write, bool forward) {
  // Read and cleared before the write, so only the run made by push can tell its caller of a
  // failure; a later undo or redo that fails is just reported and dropped.
  bool first = first_;
  first_ = false;
  if (auto st = write(); !st) {
    *failed_ = first;
    setObsolete(true);  // the stack drops a step that can't be done
    if (report_) report_(st.error());
    return;
  }
  if (follow_) follow_(forward, first);
}

}  // namespace vemra::ui
