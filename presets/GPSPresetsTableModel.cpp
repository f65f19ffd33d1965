/*
 * Shows a list of guarded preset pointers as a flat table with a name, helper and protocol column.
 * rowCount and columnCount give 0 for any valid parent, so no row has children, and setPresets
 * swaps the whole list inside a model reset. A row whose preset object has been destroyed stays in
 * the list but shows nothing.
 */
#include "presets/GPSPresetsTableModel.h"

#include "presets/GPSPreset.h"

int GPSPresetsTableModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_presets.size());
}

int GPSPresetsTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant GPSPresetsTableModel::data(const QModelIndex &index, int role) const
{
    // Rows past the end of the list give no data instead of failing in at().
    if (!index.isValid() || index.row() >= m_presets.size())
        return {};
    GPSPreset *preset = m_presets.at(index.row());
    // The QPointer turns null once its preset is destroyed, and the row stays blank until the next
    // setPresets.
    if (!preset)
        return {};
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
        case NameColumn:
            return preset->name();
        case HelperColumn:
            return preset->helperName().value_or(QString());
        case ProtocolColumn:
            return preset->protocol().value_or(QString());
        default:
            return {};
        }
    }
    // Only the name column has a tooltip, and it tells the user's presets (editable) from the
    // factory ones.
    if (role == Qt::ToolTipRole && index.column() == NameColumn)
        return preset->isEditable() ? tr("Your preset") : tr("Factory preset");
    return {};
}

QVariant GPSPresetsTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case NameColumn:
        return tr("Name");
    case HelperColumn:
        return tr("Helper");
    case ProtocolColumn:
        return tr("Protocol");
    default:
        return {};
    }
}

Qt::ItemFlags GPSPresetsTableModel::flags(const QModelIndex &index) const
{
    // The invalid index stands for the table's root: marking it drop-enabled lets drops land
    // outside any row, such as below the last one.
    if (!index.isValid())
        return Qt::ItemIsDropEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled;
}

void GPSPresetsTableModel::setPresets(const QList<QPointer<GPSPreset>> &presets)
{
    // A reset rather than row signals, so views re-read every row and drop any selection of the
    // old rows.
    beginResetModel();
    m_presets = presets;
    endResetModel();
}
