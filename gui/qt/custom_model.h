// A generic tree model: nodes that hold one value each and answer the data
// of their cells, under a root that stands for the invalid index.
#pragma once

#include <memory>
#include <vector>

#include <QAbstractItemModel>
#include <QModelIndex>
#include <QVariant>

namespace vantorel::qt {

class CustomModel;

class CustomNode {
 public:
  explicit CustomNode(CustomModel* model) : model_(model) {}
  virtual ~CustomNode() = default;
  CustomNode(const CustomNode&) = delete;
  CustomNode& operator=(const CustomNode&) = delete;

  // The child at `row`, or null when the row is out of range.
  CustomNode* child(int row) const;
  // Takes the child: sets its parent and its row (the child count so far)
  // and appends it.
  CustomNode* addChild(std::unique_ptr<CustomNode> child);
  int childCount() const { return static_cast<int>(children_.size()); }
  CustomNode* parent() const { return parent_; }
  int row() const { return row_; }
  CustomModel* model() const { return model_; }

  // The cell's data for the role; `index` is the model's index of the cell.
  virtual QVariant get_data_for_role(const QModelIndex& index, int role) const = 0;

 private:
  CustomModel* model_;
  std::vector<std::unique_ptr<CustomNode>> children_;
  CustomNode* parent_ = nullptr;
  int row_ = 0;
};

class CustomModel : public QAbstractItemModel {
  Q_OBJECT

 public:
  CustomModel(QObject* parent, int columncount);
  ~CustomModel() override;

  int rowCount(const QModelIndex& index = QModelIndex()) const override;
  int columnCount(const QModelIndex& index = QModelIndex()) const override;
  QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
  QModelIndex parent(const QModelIndex& index) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

  CustomNode* root() const { return root_.get(); }
  // The node of a valid index of this model; the root for the invalid one.
  CustomNode* node_of(const QModelIndex& index) const;
  // The index of a node's cell in `column` (invalid for the root).
  QModelIndex index_of(const CustomNode* node, int column = 0) const;

 protected:
  // Puts an empty root in place of the tree; callers announce the change.
  void reset_root();
  // An empty root for a tree built apart, and putting such a tree in place.
  std::unique_ptr<CustomNode> make_empty_root();
  void set_root(std::unique_ptr<CustomNode> root);

 private:
  int columncount_;
  std::unique_ptr<CustomNode> root_;
};

}  // namespace vantorel::qt
