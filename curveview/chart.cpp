/*
 * Draws a patient's stored curves into an image file with Qt Charts. plotCurves() builds a chart
 * in an off-screen QGraphicsScene with one line series per stored curve, coloured by
 * seriesColour(). The axis ranges come from the finite points of all series. The scene is then
 * painted into a QSvgGenerator, or into a QImage saved as PNG or JPEG, chosen by plotFormat().
 */
#include "chart.h"

#include <QtCharts/QChart>
#include <QtCharts/QLineSeries>
#include <QtCharts/QValueAxis>
#include <QtCore/QFileInfo>
#include <QtGui/QImage>
#include <QtWidgets/QGraphicsScene>
#include <QtGui/QPainter>
#include <QtSvg/QSvgGenerator>

#include <cmath>
#include <iterator>
#include <limits>

QColor seriesColour(qsizetype index)
{
    // Distinct for readers with a colour-vision deficiency too.
    static const QRgb palette[] = {0x1f77b4, 0xff7f0e, 0x2ca02c, 0xd62728, 0x9467bd, 0x8c564b, 0xe377c2, 0x17becf};
    // Wraps around, so the ninth series (index 8) gets the same colour as the first.
    return QColor(palette[index % qsizetype(std::size(palette))]);
}

QString plotFormat(const QString &fileName)
{
    const QString suffix = QFileInfo(fileName).suffix().toLower();
    if (suffix == QLatin1String("png") || suffix == QLatin1String("svg"))
        return suffix;
    // For example, "Scan.JPG" gives "jpeg".
    if (suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg"))
        return QStringLiteral("jpeg");
    return QString();
}

bool plotCurves(const PatientCurves &patient, bool opticalDensity, const QString &fileName,
                const QSize &size, QString *error)
{
    QGraphicsScene scene;
    auto *chart = new QChart;   // owned by the scene
    scene.addItem(chart);
    chart->setTitle(QStringLiteral("Sample %1, %2 (patient %3)%4")
                        .arg(patient.sampleNo, patient.date).arg(patient.id)
                        .arg(opticalDensity ? QStringLiteral(", optical density") : QString()));
    auto *x = new QValueAxis;
    x->setTitleText(QStringLiteral("Time (s)"));
    auto *y = new QValueAxis;
    y->setTitleText(opticalDensity ? QStringLiteral("Optical density") : QStringLiteral("Reading"));
    chart->addAxis(x, Qt::AlignBottom);
    chart->addAxis(y, Qt::AlignLeft);

    // Start inverted so the first finite point sets every bound; if there is none, minX stays
    // above maxX.
    double minX = std::numeric_limits<double>::max(), maxX = std::numeric_limits<double>::lowest();
    double minY = minX, maxY = maxX;
    for (qsizetype i = 0; i < patient.curves.size(); ++i) {
        const StoredCurve &stored = patient.curves.at(i);
        const ClotCurve curve = opticalDensity ? stored.curve.toType(ClotCurve::OdPoint) : stored.curve;
        auto *series = new QLineSeries;
        series->setName(stored.item);
        series->setColor(seriesColour(i));
        QList<QPointF> points;
        points.reserve(curve.size());
        for (const ClotCurve::Segment &segment : curve.segments()) {
            for (qsizetype k = 0; k < segment.y.size(); ++k) {
                // Each sample lies at a fixed step from its segment's start: x0 = 0, dx = 0.5 and
                // k = 4 give 2.0 s.
                const QPointF p(segment.x0 + double(k) * segment.dx, segment.y.at(k));
                // Non-finite points are left out of both the series and the axis ranges.
                if (!std::isfinite(p.x()) || !std::isfinite(p.y()))
                    continue;
                points << p;
                minX = std::min(minX, p.x());
                maxX = std::max(maxX, p.x());
                minY = std::min(minY, p.y());
                maxY = std::max(maxY, p.y());
            }
        }
        series->replace(points);
        chart->addSeries(series);
        series->attachAxis(x);
        series->attachAxis(y);
    }
    // With no finite point at all, both axes fall back to the range 0 to 1.
    if (minX > maxX) {
        minX = minY = 0.0;
        maxX = maxY = 1.0;
    }
    // Adds 5% of the y span on each side, for example 0.1 for a span of 2. The 1e-9 keeps the
    // range from being empty for a flat curve.
    const double margin = (maxY - minY) * 0.05 + 1e-9;
    x->setRange(minX, maxX);
    y->setRange(minY - margin, maxY + margin);
    // May widen the ranges to round tick values.
    x->applyNiceNumbers();
    y->applyNiceNumbers();
    chart->legend()->setAlignment(Qt::AlignBottom);

    // The chart is sized by hand, since no view lays out the scene.
    chart->setGeometry(QRectF(QPointF(0, 0), size));
    const QRectF area(QPointF(0, 0), size);

    const QString format = plotFormat(fileName);
    // Every other format, including the empty one for an unknown extension, is written as a raster
    // image, and as PNG unless it is "jpeg".
    if (format == QLatin1String("svg")) {
        QSvgGenerator svg;
        svg.setFileName(fileName);
        svg.setSize(size);
        svg.setViewBox(QRect(QPoint(0, 0), size));
        svg.setTitle(chart->title());
        QPainter painter;
        if (!painter.begin(&svg)) {
            *error = QStringLiteral("%1: cannot be written").arg(fileName);
            return false;
        }
        painter.setRenderHint(QPainter::Antialiasing);
        scene.render(&painter, area, area);
        painter.end();
        // QPainter::end() reports no write error, so a missing or empty file afterwards is taken
        // as the failure.
        if (QFileInfo(fileName).size() <= 0) {
            *error = QStringLiteral("%1: cannot be written").arg(fileName);
            return false;
        }
        return true;
    }
    // Filled white so the background is set before painting, which matters for JPEG since it has
    // no alpha channel.
    QImage image(size, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    scene.render(&painter, area, area);
    painter.end();
    // JPEG at a quality that keeps thin lines and small text sharp.
    if (!image.save(fileName, format == QLatin1String("jpeg") ? "JPEG" : "PNG",
                    format == QLatin1String("jpeg") ? 95 : -1)) {
        *error = QStringLiteral("%1: cannot be written").arg(fileName);
        return false;
    }
    return true;
}
