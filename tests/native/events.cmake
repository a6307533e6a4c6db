# Event-loop receiver and square-root calculator: eventecho, rootcalc.
