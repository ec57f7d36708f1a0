-- Fails on purpose: `orlix run` must exit 1 and print the message.
error("deliberate failure")
