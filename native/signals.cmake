# Signal ping-pong, pipe throughput and exec latency: signalrally, spawnstorm, conduitrate, clockspread.
