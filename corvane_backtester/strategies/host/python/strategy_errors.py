
class BrokerError(Exception):
    """Rechazo del bróker simulado: orden rechazada, id desconocido, nivel o volumen inválido."""

class InsufficientMarginError(BrokerError):
    """El margen libre no alcanza para abrir la posición."""

class MarginCallActiveError(BrokerError):
    """Llamada de margen activa: no se aceptan órdenes nuevas."""

class StrategyError(RuntimeError):
    """Uso incorrecto de la interfaz de estrategias."""

class LookaheadError(Exception):
    """Intento de leer un dato que aún no es visible en el instante simulado."""
