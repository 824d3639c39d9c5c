#include "app/image_loader.h"

namespace quellix {

ImageLoadResult load_preview(const QString&, QSize, qreal) {
    return {QImage(), QStringLiteral("not implemented")};
}

ImageLoadResult load_exact(const QString&, QSize, qreal) {
    return {QImage(), QStringLiteral("not implemented")};
}

}  // namespace quellix
