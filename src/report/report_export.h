#pragma once

// Saving a report: a PDF of what the window shows, and a JSON sidecar with the service's
// raw answers. Both are written atomically (a temporary file beside the target, then a
// rename); a failure leaves neither a partial file nor a lone sidecar behind.

#include <optional>
#include <string>

#include <QDateTime>
#include <QImage>
#include <QPageSize>
#include <QSize>
#include <QString>

#include <nlohmann/json.hpp>

#include "service/quellix_api.h"

class QLocale;

namespace quellix::report {

// Everything a saved report records.
struct SavedReport {
    AnalysisResult result;
    QString image_path;
    qint64 image_size = 0;
    QString sha256;                   // lower-case hex
    QSize pixel_size;                 // invalid when unknown
    QImage thumbnail;                 // may be null
    QImage error_level;               // the error-level view, drawn beside it; may be null
    QString error_level_caveat;       // what that view shows and what misleads
    std::string service_url;
    QDateTime run_started, run_finished;
    QDateTime saved_at;
    bool details_open = false;        // the PDF then holds the Details too, as the window shows them
};

// "<folder of the image>/<image name without its last extension>-quellix-report.pdf"
QString default_report_path(const QString& image_path);

// The sidecar beside a PDF: the same name ending in ".json" instead of ".pdf".
QString sidecar_path(const QString& pdf_path);

// Letter where it is the usual paper (the United States, Canada, Mexico and a few more),
// A4 everywhere else.
QPageSize::PageSizeId page_size_for(const QLocale& locale);

// The locale that decides the paper: LC_ALL, then LC_PAPER, then the system's.
QLocale paper_locale();

// The SHA-256 and size of a file, read once; an error text naming the file instead when it
// cannot be read.
struct ImageDigest {
    QString sha256;
    qint64 size = 0;
    QString error;
};
ImageDigest digest_image(const QString& path);

// The image's width and height in pixels as stored; invalid when they cannot be read.
QSize stored_pixel_size(const QString& path);

nlohmann::json result_json(const AnalysisResult& result);
nlohmann::json sidecar_json(const SavedReport& report);

// Writes the PDF at `pdf_path` and the sidecar beside it. Returns the reason on failure,
// an empty text on success.
QString write_report(const SavedReport& report, const QString& pdf_path,
                     QPageSize::PageSizeId page = page_size_for(paper_locale()));

}  // namespace quellix::report
