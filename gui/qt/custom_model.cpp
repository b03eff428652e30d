/*
 * Presents a tree of owned nodes through Qt's item model interface. A valid index carries the
 * pointer of its node, so node_of and index_of translate in both directions and the Qt overrides
 * build on them. The hidden root stands behind the invalid index, which makes its children the
 * top-level rows. Rows are numbered when nodes are added, and parent() and index_of rely on these
 * stored numbers.
 */
#include "gui/qt/custom_model.h"

namespace vantorel::qt {

namespace {

// The root stands for the invalid index: it is never asked for data.
class RootNode final : public CustomNode {
 public:
  using CustomNode::CustomNode;
  QVariant get_data_for_role(const QModelIndex&, int) const override { return {}; }
};

}  // namespace

CustomNode* CustomNode::child(int row) const {
  if (row < 0 || row >= childCount()) return nullptr;
  return children_[static_cast<std::size_t>(row)].get();
}

CustomNode* CustomNode::addChild(std::unique_ptr<CustomNode> child) {
  child->parent_ = this;
  // Counted before the append: the first child gets row 0, the second row 1.
  child->row_ = childCount();
  children_.push_back(std::move(child));
  return children_.back().get();
}

CustomModel::CustomModel(QObject* parent, int columncount)
    : QAbstractItemModel(parent), columncount_(columncount), root_(std::make_unique<RootNode>(this)) {}

CustomModel::~CustomModel() = default;

void CustomModel::reset_root() { root_ = make_empty_root(); }

std::unique_ptr<CustomNode> CustomModel::make_empty_root() { return std::make_unique<RootNode>(this); }

// Frees the old tree, so indexes and node pointers taken from it are dead afterwards.
void CustomModel::set_root(std::unique_ptr<CustomNode> root) { root_ = std::move(root); }

CustomNode* CustomModel::node_of(const QModelIndex& index) const {
  if (!index.isValid()) return root_.get();
  return static_cast<CustomNode*>(index.internalPointer());
}

QModelIndex CustomModel::index_of(const CustomNode* node, int column) const {
  // A node without a parent has no place in the tree and gets the invalid index, like the root.
  if (node == nullptr || node == root_.get() || node->parent() == nullptr) return {};
  return createIndex(node->row(), column, const_cast<CustomNode*>(node));
}

int CustomModel::rowCount(const QModelIndex& index) const {
  // Only the first column has children.
  if (index.isValid() && index.column() != 0) return 0;
  return node_of(index)->childCount();
}

int CustomModel::columnCount(const QModelIndex&) const { return columncount_; }

QModelIndex CustomModel::index(int row, int column, const QModelIndex& parent) const {
  // Checks against rowCount and columnCount, so a parent outside column 0 yields no index.
  if (!hasIndex(row, column, parent)) return {};
  CustomNode* child = node_of(parent)->child(row);
  if (child == nullptr) return {};
  return createIndex(row, column, child);
}

QModelIndex CustomModel::parent(const QModelIndex& index) const {
  if (!index.isValid()) return {};
  CustomNode* parent_node = node_of(index)->parent();
  if (parent_node == nullptr || parent_node == root_.get()) return {};
  // Column 0, because rowCount gives children to that column only.
  return createIndex(parent_node->row(), 0, parent_node);
}

QVariant CustomModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  return node_of(index)->get_data_for_role(index, role);
}

}  // namespace vantorel::qt
