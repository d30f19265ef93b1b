#pragma once

#include <QColor>
#include <QImage>

namespace vq {

// The colour that the splash window shows as see-through (red 255, green 153, blue 51).
inline const QColor kSplashKeyColor(255, 153, 51);

// The splash picture, 350 x 158: the program's mark and name on a rounded panel, the
// corners outside the panel in the key colour.
QImage SplashPicture();
// The about box's picture, 399 x 180.
QImage AboutPicture();
// The picture with every pixel of exactly the key colour made fully transparent.
QImage WithColorKey(const QImage& picture, const QColor& key);

} // namespace vq
