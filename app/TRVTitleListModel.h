#pragma once

#include <QAbstractListModel>
#include <QStringList>

// The items of a pop-up that lists names, as titles and nothing else: one text per row (which shares
// the name it shows), the whole name as the tool tip of a row whose title was shortened. Much lighter
// than a standard item per row, for a list of thousands of presets.
class TRVTitleListModel : public QAbstractListModel
{
    Q_OBJECT
public:
    explicit TRVTitleListModel(QObject *parent = nullptr);

    // The rows anew: shown[i] is the title of names[i] (the same text, or a shortened one).
    void setTitles(const QStringList &names, const QStringList &shown);
    const QStringList &names() const { return m_names; }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

private:
    QStringList m_names;
    QStringList m_shown;
};
