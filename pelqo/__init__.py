"""pelqo: fast, exact access to ZEL quote servers and ZEL bar files."""

from pelqo._core import ZelClient, ping_servers, read_daily_bars, read_minute_bars

__all__ = ["read_daily_bars", "read_minute_bars", "ping_servers", "ZelClient"]
