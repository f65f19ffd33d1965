#pragma once

#include <QString>

#include <cstdint>
#include <optional>

// One GPS record as an in-house log reader decodes it. The no-value sentinel (kNoValue) marks an absent
// value; a field holding it is left out of the output. A plain value type: cheap to copy, no heap
// memory unless it carries texts.
class MVTGPSPoint
{
public:
    static constexpr double kNoValue = -99999999.0;
    static constexpr int32_t kNoIntValue = -99999999;

    // 0: decoded without error; -1: the decoder found an error.
    int32_t status() const { return m_status; }
    void setStatus(int32_t status) { m_status = status; }
    // The reader's kind letter ('T', 'S', 'D' track points, 'B' waypoints, '-' skipped); 0 for none.
    char type() const { return m_type; }
    void setType(char type) { m_type = type; }

    const std::optional<QString> &name() const { return m_name; }
    void setName(const std::optional<QString> &name) { m_name = name; }
    const std::optional<QString> &cmt() const { return m_cmt; }
    void setCmt(const std::optional<QString> &cmt) { m_cmt = cmt; }
    const std::optional<QString> &desc() const { return m_desc; }
    void setDesc(const std::optional<QString> &desc) { m_desc = desc; }

    // Seconds since 1970-01-01 00:00:00 UTC, fractions allowed.
    double time() const { return m_time; }
    void setTime(double time) { m_time = time; }
    // Degrees, north and east positive.
    double latitude() const { return m_latitude; }
    void setLatitude(double latitude) { m_latitude = latitude; }
    double longitude() const { return m_longitude; }
    void setLongitude(double longitude) { m_longitude = longitude; }
    // Elevation in metres.
    double altitude() const { return m_altitude; }
    void setAltitude(double altitude) { m_altitude = altitude; }
    double hdop() const { return m_hdop; }
    void setHdop(double hdop) { m_hdop = hdop; }
    double vdop() const { return m_vdop; }
    void setVdop(double vdop) { m_vdop = vdop; }
    double pdop() const { return m_pdop; }
    void setPdop(double pdop) { m_pdop = pdop; }
    // Degrees over ground.
    double course() const { return m_course; }
    void setCourse(double course) { m_course = course; }
    // Metres per second over ground.
    double speed() const { return m_speed; }
    void setSpeed(double speed) { m_speed = speed; }
    // 0 none, 1 2d, 2 3d, 3 dgps, 4 pps; anything else: no fix value.
    int32_t fix() const { return m_fix; }
    void setFix(int32_t fix) { m_fix = fix; }
    // Satellites used for the fix.
    int32_t sat() const { return m_sat; }
    void setSat(int32_t sat) { m_sat = sat; }
    int32_t accelerationOffset() const { return m_accelerationOffset; }
    void setAccelerationOffset(int32_t offset) { m_accelerationOffset = offset; }
    // In the logger's unit.
    float accelerationX() const { return m_accelerationX; }
    void setAccelerationX(float value) { m_accelerationX = value; }
    float accelerationY() const { return m_accelerationY; }
    void setAccelerationY(float value) { m_accelerationY = value; }
    float accelerationZ() const { return m_accelerationZ; }
    void setAccelerationZ(float value) { m_accelerationZ = value; }
    // Satellites in view.
    int32_t satTotal() const { return m_satTotal; }
    void setSatTotal(int32_t satTotal) { m_satTotal = satTotal; }
    uint16_t maxSNR() const { return m_maxSNR; }
    void setMaxSNR(uint16_t maxSNR) { m_maxSNR = maxSNR; }
    uint16_t batteryPercent() const { return m_batteryPercent; }
    void setBatteryPercent(uint16_t percent) { m_batteryPercent = percent; }

private:
    int32_t m_status = 0;
    char m_type = 0;
    std::optional<QString> m_name;
    std::optional<QString> m_cmt;
    std::optional<QString> m_desc;
    double m_time = 0;
    double m_latitude = kNoValue;
    double m_longitude = kNoValue;
    double m_altitude = kNoValue;
    double m_hdop = kNoValue;
    double m_vdop = kNoValue;
    double m_pdop = kNoValue;
    double m_course = kNoValue;
    double m_speed = kNoValue;
    int32_t m_fix = 0;
    int32_t m_sat = kNoIntValue;
    int32_t m_accelerationOffset = 0;
    float m_accelerationX = 0.0f;
    float m_accelerationY = 0.0f;
    float m_accelerationZ = 0.0f;
    int32_t m_satTotal = 0;
    uint16_t m_maxSNR = 0;
    uint16_t m_batteryPercent = 0;
};
