#pragma once

#include <QLabel>
#include <QMargins>
#include <QString>
#include <Qt>

class QBoxLayout;
class QDialog;
class QPushButton;
class QWidget;

// Building blocks shared by the Help and About dialogs.
namespace quellix::dialogs {

// A fresh top-level dialog owned by `owner`: application-modal, resizable, and destroyed
// whenever it closes (Close, the frame's close button or Escape), so none pile up.
QDialog* make_info_dialog(QWidget* owner, const QString& title, int width, int height);

// A word-wrapped label no wider than `wrap_width`. A layout asks a label for its height at
// the cell's width, which may exceed the label's own maximum; answering for the width the
// label will really get keeps the last lines from being cut off.
class WrappedLabel : public QLabel {
public:
    WrappedLabel(const QString& text, int wrap_width);
    int heightForWidth(int width) const override;
};

// A plain-text label; `pixel_size` is in logical pixels, `color` empty keeps the theme's.
QLabel* make_label(const QString& text, int pixel_size, bool bold = false,
                   const char* color = nullptr);
// Gives an existing label the same treatment; returns it.
QLabel* style_label(QLabel* label, int pixel_size, bool bold = false, const char* color = nullptr);

// Adds `widget` to the stacking `layout` with `padding` around it (outside the widget, as
// a gap to its neighbours), centred unless another alignment is given. An alignment of 0
// stretches it to the width; `stretch` is its share of the layout's extra room.
void add_padded(QBoxLayout* layout, QWidget* widget, QMargins padding,
                Qt::Alignment alignment = Qt::AlignHCenter, int stretch = 0);

// Fills `button` with `fill`, `hover` under the pointer, in the theme's rounded button
// shape.
void style_button(QPushButton* button, const char* fill, const char* hover);

// The "Close" button: 150 wide, in the theme's default button colours; closes (and so
// destroys) the dialog. As the default button it takes the focus when the dialog opens,
// so Enter dismisses rather than pressing the first button in the stack.
QPushButton* make_close_button(QDialog* dialog);

}  // namespace quellix::dialogs
