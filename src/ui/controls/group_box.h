#pragma once

#include <QColor>
#include <QFont>
#include <QGroupBox>
#include <QRect>
#include <QString>

// The blue of the titles in the program's own windows.
inline const QColor kTitleBlue(0, 0, 200);

// A group box that draws itself: an etched frame of two lines in the palette's shadow and
// highlight colours, broken at the top for a title in its own font and in a colour the owner
// chooses. Title, alignment and frame rectangle are taken once, by TakeTitleAndFrame.
class GroupBox : public QGroupBox {
    Q_OBJECT

  public:
    enum class TitleAlignment { Left, Center, Right };

    explicit GroupBox(QWidget* parent = nullptr);

    // Takes the title (the widget's text), the alignment and the frame rectangle from the
    // widget as it is now. Called once, after text, alignment and geometry are set.
    void TakeTitleAndFrame();

    // Without redraw nothing changes on screen until the next paint.
    void SetTitleColor(const QColor& color, bool redraw);

    QColor TitleColor() const { return titleColor_; }
    const QFont& TitleFont() const { return titleFont_; }
    TitleAlignment TakenAlignment() const { return alignment_; }
    // The title as TakeTitleAndFrame took it.
    const QString& TakenTitle() const { return title_; }

    // Where the frame's top line lies and where it stops either side of the title.
    struct TitleGeometry {
        int lineY = 0;
        int x1 = 0;
        int x2 = 0;
        int titleWidth = 0;
        int titleHeight = 0;
    };
    TitleGeometry ComputeTitleGeometry() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QColor frameColor_;
    QColor highlightColor_;
    QColor disabledFrameColor_;
    QColor disabledHighlightColor_;
    int lineWidth_ = 1;
    QColor titleColor_ = QColor(0, 0, 0);
    QFont titleFont_;
    QString title_;
    TitleAlignment alignment_ = TitleAlignment::Left;
    int titleIndent_ = 8;
    QRect frameRect_;
};
