/*
 * Declares the flat preset table model. setPresets replaces the whole list and presets() hands the
 * same list back to callers, one row per entry.
 */
#pragma once

#include <QAbstractTableModel>
#include <QList>
#include <QPointer>

class GPSPreset;

// The shown presets, ordered by "sortIndex"; one row per preset.
class GPSPresetsTableModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    // ColumnCount follows the last column, so it equals the number of columns (3), and a new
    // column must go before it.
    enum Column { NameColumn, HelperColumn, ProtocolColumn, ColumnCount };

    using QAbstractTableModel::QAbstractTableModel;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    void setPresets(const QList<QPointer<GPSPreset>> &presets);
    const QList<QPointer<GPSPreset>> &presets() const { return m_presets; }

private:
    // Guarded pointers: each entry turns null when its preset is destroyed.
    QList<QPointer<GPSPreset>> m_presets;
};
