#pragma once

// How a verdict kind looks in a list (the history, the queue): its words, as the banner
// reads them, and a round chip of the banner's colour.

#include <QColor>
#include <QIcon>
#include <QString>

#include "report/report_rules.h"

namespace quellix {

// "AUTHENTIC", ..., "INCONCLUSIVE", or "no verdict" when the check gave none.
QString verdict_words(report::VerdictKind kind);
QString verdict_words(const QString& kind_name);  // from verdict_kind_name's word
QColor verdict_colour(report::VerdictKind kind);
// One icon per kind, made once.
QIcon verdict_chip(report::VerdictKind kind);
QIcon verdict_chip(const QString& kind_name);

}  // namespace quellix
