/*
 * Serves two parallel string lists as a flat list model. The shown list decides the row count and
 * the display and edit text. The names list gives a row's tool tip only when it differs from the
 * shown title.
 */
#include "app/TRVTitleListModel.h"

TRVTitleListModel::TRVTitleListModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

void TRVTitleListModel::setTitles(const QStringList &names, const QStringList &shown)
{
    beginResetModel();
    m_names = names;
    m_shown = shown;
    endResetModel();
}

int TRVTitleListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_shown.size());
}

QVariant TRVTitleListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_shown.size())
        return {};
    const QString &shown = m_shown.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        return shown;
    case Qt::ToolTipRole: {
        const QString &name = m_names.at(index.row());
        // A title that was not shortened gets an invalid QVariant, so no tool tip appears.
        return name != shown ? QVariant(name) : QVariant();
    }
    default:
        return {};
    }
}
