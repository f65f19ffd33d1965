/*
 * Holds a headline and an optional detail; errorWithMessage only forwards both to the constructor.
 */
#include "app/sheets/MVTSheetError.h"

MVTSheetError::MVTSheetError(const QString &message, const std::optional<QString> &detail)
    : m_message(message)
    , m_detail(detail)
{
}

MVTSheetError MVTSheetError::errorWithMessage(const QString &message, const std::optional<QString> &detail)
{
    return MVTSheetError(message, detail);
}
